// Directional pre-smoothing of the legacy extractor: each 18 x 18 block is
// averaged along the direction in which its grey values change least.
#pragma once

#include <cstdint>
#include <vector>

namespace ridge::legacy {

// Block codes, 14 columns by 16 rows at 256 x 300: 0..7 a direction of the
// smoothing table, 8 no clear direction (kept as it is; also a uniform block).
struct BlockCodes {
  int columns = 0, rows = 0;
  std::vector<uint8_t> code;
};

// Smooths the w x h image in place and returns the block codes.
BlockCodes SmoothAlongRidges(uint8_t* image);

}  // namespace ridge::legacy
