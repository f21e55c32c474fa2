// Images, block maps and the candidate list the extractor stages pass on.
#pragma once

#include <cstdint>
#include <vector>

#include "ext/parameters.h"

namespace ridge::ext {

// A 256 x 288 working image, row-major.
struct Plane {
  std::vector<uint8_t> px = std::vector<uint8_t>(kPixels, 0);
  uint8_t& at(int x, int y) { return px[y * kW + x]; }
  uint8_t at(int x, int y) const { return px[y * kW + x]; }
  // 0 outside the image.
  uint8_t get(int x, int y) const { return (x < 0 || y < 0 || x >= kW || y >= kH) ? 0 : px[y * kW + x]; }
  uint8_t* data() { return px.data(); }
  const uint8_t* data() const { return px.data(); }
};

// A 32 x 36 block map, row-major.
struct BlockMap {
  std::vector<uint8_t> v = std::vector<uint8_t>(kBlocks, 0);
  uint8_t& at(int bx, int by) { return v[by * kBW + bx]; }
  uint8_t at(int bx, int by) const { return v[by * kBW + bx]; }
};

struct Candidate {
  int16_t x = 0;
  int16_t y = 0;
  uint8_t direction = 0;
  bool present = true;
};
using CandidateList = std::vector<Candidate>;

// Drops the entries that are no longer present, keeping the order.
void Compact(CandidateList& list);

}  // namespace ridge::ext
