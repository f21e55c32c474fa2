#include "ext/ridge_filters.h"

namespace ridge::ext {
namespace {

struct Offset {
  int dx, dy;
};

struct SmoothTaps {
  int count;
  Offset taps[7];
};

// Filter order: 0, 45, 90, 135, 67.5, 22.5, 157.5, 112.5 degrees.
constexpr SmoothTaps kSmoothTaps[8] = {
    {5, {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}}},
    {5, {{2, -2}, {1, -1}, {0, 0}, {-1, 1}, {-2, 2}}},
    {5, {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}}},
    {5, {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}},
    {7, {{1, -2}, {1, -1}, {0, -1}, {0, 0}, {0, 1}, {-1, 1}, {-1, 2}}},
    {7, {{2, -1}, {1, -1}, {1, 0}, {0, 0}, {-1, 0}, {-1, 1}, {-2, 1}}},
    {7, {{-2, -1}, {-1, -1}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}}},
    {7, {{-1, -2}, {-1, -1}, {0, -1}, {0, 0}, {0, 1}, {1, 1}, {1, 2}}},
};

struct BinarizeTaps {
  int alongCount;
  Offset along[3];
  Offset across[5];
  int k;
};

// Angle order: code x 22.5 degrees.
constexpr BinarizeTaps kBinarizeTaps[8] = {
    {2, {{1, 0}, {2, 0}}, {{0, -1}, {0, -2}, {0, -3}, {0, -4}, {0, -5}}, 5},
    {3, {{1, 0}, {2, -1}, {1, -1}}, {{0, -1}, {-1, -2}, {-1, -3}, {-2, -4}, {-2, -5}}, 7},
    {2, {{1, -1}, {2, -2}}, {{-1, -1}, {-2, -2}, {-3, -3}, {-4, -4}, {-5, -5}}, 5},
    {3, {{0, -1}, {1, -2}, {1, -1}}, {{-1, 0}, {-2, -1}, {-3, -1}, {-4, -2}, {-5, -2}}, 7},
    {2, {{0, -1}, {0, -2}}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 5},
    {3, {{0, -1}, {-1, -2}, {-1, -1}}, {{1, 0}, {2, -1}, {3, -1}, {4, -2}, {5, -2}}, 7},
    {2, {{-1, -1}, {-2, -2}}, {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}}, 5},
    {3, {{-1, 0}, {-2, -1}, {-1, -1}}, {{0, -1}, {1, -2}, {1, -3}, {2, -4}, {2, -5}}, 7},
};

constexpr uint8_t kRemap[8] = {0, 2, 4, 6, 3, 1, 7, 5};

}  // namespace

void SmoothAlongRidges(const Plane& src, Plane& dst, const BlockMap& codes) {
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const uint8_t code = codes.at(bx, by);
      if (code > 7) continue;
      const SmoothTaps& t = kSmoothTaps[code];
      int offsets[7];
      for (int i = 0; i < t.count; ++i) offsets[i] = t.taps[i].dy * kW + t.taps[i].dx;
      for (int y = by * kBlock; y < by * kBlock + kBlock; ++y) {
        const uint8_t* s = src.data() + y * kW;
        uint8_t* d = dst.data() + y * kW;
        for (int x = bx * kBlock; x < bx * kBlock + kBlock; ++x) {
          int sum = 0;
          for (int i = 0; i < t.count; ++i) sum += s[x + offsets[i]];
          d[x] = static_cast<uint8_t>(sum / t.count);
        }
      }
    }
}

void RemapDirectionCodes(BlockMap& codes) {
  for (auto& c : codes.v)
    if (c < 8) c = kRemap[c];
}

void BinarizeByDirection(const Plane& src, Plane& dst, BlockMap& codes) {
  std::fill(dst.px.begin(), dst.px.end(), 0);
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const uint8_t code = codes.at(bx, by);
      if (code > 7) continue;
      const BinarizeTaps& t = kBinarizeTaps[code];
      int along[3], across[5];
      for (int i = 0; i < t.alongCount; ++i) along[i] = t.along[i].dy * kW + t.along[i].dx;
      for (int i = 0; i < 5; ++i) across[i] = t.across[i].dy * kW + t.across[i].dx;
      for (int y = by * kBlock; y < by * kBlock + kBlock; ++y) {
        const uint8_t* s = src.data() + y * kW;
        uint8_t* d = dst.data() + y * kW;
        for (int x = bx * kBlock; x < bx * kBlock + kBlock; ++x) {
          int a = s[x];
          for (int i = 0; i < t.alongCount; ++i) a += s[x + along[i]] + s[x - along[i]];
          int b = 0;
          for (int i = 0; i < 5; ++i) b += s[x + across[i]] + s[x - across[i]];
          d[x] = 10 * a - t.k * b >= 0 ? 1 : 0;
        }
      }
    }
  for (int bx = 0; bx < kBW; ++bx) codes.at(bx, 0) = codes.at(bx, kBH - 1) = kBackground;
  for (int by = 0; by < kBH; ++by) codes.at(0, by) = codes.at(kBW - 1, by) = kBackground;
}

void CleanDiagonalLinks(Plane& binary) {
  int p = binary.at(0, 0) + 2 * binary.at(0, 1);
  for (int r = 1; r < kH; ++r)
    for (int col = 1; col < kW; ++col) {
      const int c = binary.at(col, r - 1) + 2 * binary.at(col, r);
      if (p == 1 && c == 2) {
        binary.at(col - 1, r - 1) = 0;
        binary.at(col, r) = 0;
        p = 0;
      } else if (p == 2 && c == 1) {
        binary.at(col - 1, r) = 0;
        binary.at(col, r - 1) = 0;
        p = 0;
      } else {
        p = c;
      }
    }
}

}  // namespace ridge::ext
