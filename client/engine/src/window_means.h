// Sums and means over (2r + 1) x (2r + 1) windows cut at the image border, one
// row at a time from running column sums, so that no full image is needed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image.h"

namespace clientengine {

// The column sums of the window rows, and their prefix sums along the row.
class WindowColumns {
 public:
  WindowColumns(const Image& src, int radius);
  // For row y (rows in order 0, 1, 2, ...): prefix[x] = the columns 0 .. x - 1
  // summed over the window rows, x from 0 to the width.
  const int32_t* Prefix(int y);
  // Number of window rows at row y.
  int Rows(int y) const { return std::min(src_.height - 1, y + radius_) - std::max(0, y - radius_) + 1; }

 private:
  const Image& src_;
  int radius_;
  std::vector<int32_t> columns_, prefix_;
};

class WindowMeanRows {
 public:
  WindowMeanRows(const Image& src, int radius);
  // Means of row y; rows are asked for in order 0, 1, 2, ...
  const uint8_t* Row(int y);

 private:
  WindowColumns columns_;
  int width_, radius_;
  std::vector<double> inverseWidths_;
  std::vector<uint8_t> out_;
};

// Summed-area table: the sum of all pixels above and left of each point,
// (width + 1) x (height + 1), from which windows of any radius are summed.
class IntegralImage {
 public:
  explicit IntegralImage(const Image& src);
  ~IntegralImage();
  IntegralImage(const IntegralImage&) = delete;
  IntegralImage& operator=(const IntegralImage&) = delete;
  // Row y from 0 to height: the sums over the rows above y.
  const int32_t* Row(int y) const { return sums_.data() + size_t(y) * (width + 1); }

  int width, height;

 private:
  std::vector<int32_t> sums_;
};

// The same means as WindowMeanRows, from a summed-area table; rows in any order.
class IntegralMeanRows {
 public:
  IntegralMeanRows(const IntegralImage& sums, int radius);
  const uint8_t* Row(int y);

 private:
  const IntegralImage& sums_;
  int radius_;
  std::vector<double> inverseWidths_;
  std::vector<int32_t> strip_;
  std::vector<uint8_t> out_;
};

}  // namespace clientengine
