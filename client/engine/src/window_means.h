// Means over (2r + 1) x (2r + 1) windows cut at the image border, one row at a
// time from running column sums, so that no full image of means is needed.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace clientengine {

class WindowMeanRows {
 public:
  WindowMeanRows(const Image& src, int radius);
  // Means of row y; rows are asked for in order 0, 1, 2, ...
  const uint8_t* Row(int y);

 private:
  const Image& src_;
  int radius_;
  std::vector<int32_t> columns_, prefix_;
  std::vector<double> inverseWidths_;
  std::vector<uint8_t> out_;
};

}  // namespace clientengine
