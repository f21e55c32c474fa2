// The legacy extractor's pixel plane: one cell per pixel plus a one-cell frame.
// The cell of pixel (x, y) is (x + 1, y + 1).
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/parameters.h"

namespace ridge::legacy {

inline constexpr int kPlaneW = kWidth + 2;
inline constexpr int kPlaneH = kHeight + 2;
inline constexpr int kCells = kPlaneW * kPlaneH;

// Neighbour k = 0..7: east, south-east, south, south-west, west, north-west,
// north, north-east (y downwards). Even k axial, odd k diagonal.
inline constexpr int kNeighbourOffset[8] = {1, kPlaneW + 1, kPlaneW, kPlaneW - 1, -1, -kPlaneW - 1, -kPlaneW,
                                            -kPlaneW + 1};
inline constexpr int kNeighbourDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr int kNeighbourDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

struct PixelPlane {
  std::vector<uint8_t> label = std::vector<uint8_t>(kCells, kNeutral);  // 0 dark, 1 neutral, 2 bright
  std::vector<uint8_t> flag = std::vector<uint8_t>(kCells, 0);          // 1 where the variance passed

  static int Cell(int x, int y) { return (y + 1) * kPlaneW + x + 1; }
  static int X(int cell) { return cell % kPlaneW - 1; }
  static int Y(int cell) { return cell / kPlaneW - 1; }
  // Bit k set when neighbour k carries the same label.
  uint8_t Pattern(int cell) const {
    uint8_t p = 0;
    const uint8_t l = label[cell];
    for (int k = 0; k < 8; ++k)
      if (label[cell + kNeighbourOffset[k]] == l) p |= uint8_t(1u << k);
    return p;
  }
  // The labels of the image's pixels, w x h, one byte a pixel.
  void CopyLabels(uint8_t* out) const;
};

}  // namespace ridge::legacy
