// Thinning of the black ridges to one-pixel lines by two table-driven sub-passes.
#include <array>

#include "stages.h"

namespace clientengine {
namespace {

constexpr std::array<bool, 256> MakeDeletionTable() {
  std::array<bool, 256> t{};
  for (int code : {7,   14,  15,  28,  30,  31,  56,  60,  62,  63,  67,  88,  97,  99,  112, 120, 124,
                   126, 131, 135, 143, 159, 191, 193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254})
    t[code] = true;
  return t;
}
constexpr std::array<bool, 256> kDelete = MakeDeletionTable();

// Neighbour offsets in code order from the highest bit: NW, W, SW, S, SE, E, NE, N;
// the second sub-pass takes the opposite neighbour for each bit.
constexpr int kFirst[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};

}  // namespace

void Thin(Image& n, int iterations) {
  const int w = n.width, h = n.height;
  std::vector<bool> rowActive[2] = {std::vector<bool>(h, true), std::vector<bool>(h, true)};
  Image src;
  for (int it = 0; it < iterations; ++it) {
    bool deleted = false;
    for (int pass = 0; pass < 2; ++pass) {
      const int sign = pass == 0 ? 1 : -1;
      src = n;
      for (int y = 1; y < h - 1; ++y) {
        if (!rowActive[pass][y]) continue;
        bool rowDeleted = false;
        for (int x = 1; x < w - 1; ++x) {
          if (src.at(x, y) != 0) continue;
          int code = 0;
          for (int b = 0; b < 8; ++b)
            code = (code << 1) | (src.at(x + sign * kFirst[b][0], y + sign * kFirst[b][1]) == 0);
          if (kDelete[code]) n.at(x, y) = 255, rowDeleted = true;
        }
        if (!rowDeleted) rowActive[pass][y] = false;
        deleted |= rowDeleted;
      }
    }
    if (!deleted) break;
  }
}

}  // namespace clientengine
