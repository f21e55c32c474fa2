/*
 * Runs per-block directional filters on the 256 x 288 image: a mean along a short line in the
 * block's direction, and a binarisation comparing the mean along the direction with the mean
 * across it. Each filter has a pixel-by-pixel form and, with SSE2, an eight-lane form chosen at
 * compile time, both driven by the same tap tables through SmoothBlocks and BinarizeBlocks. Only
 * inner blocks with code 0..7 are filtered, and the one-block ring keeps every tap, at most five
 * pixels out, inside the plane. The file also remaps code order and clears isolated diagonal
 * links.
 */
#include "ext/ridge_filters.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Maps estimation order to angle order: estimation code 4 (67.5 degrees) becomes 3 (3 x 22.5), and
// code 5 (22.5 degrees) becomes 1.
constexpr uint8_t kRemap[8] = {0, 2, 4, 6, 3, 1, 7, 5};

void ClearRing(BlockMap& codes) {
  for (int bx = 0; bx < kBW; ++bx) codes.at(bx, 0) = codes.at(bx, kBH - 1) = kBackground;
  for (int by = 0; by < kBH; ++by) codes.at(0, by) = codes.at(kBW - 1, by) = kBackground;
}

#if defined(__SSE2__)
// Eight pixels as 16-bit lanes.
__m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// floor(v / divisor) as (v x multiplier) >> 16 for every sum of `count` pixels.
constexpr bool ExactQuotients(int divisor, int multiplier, int count) {
  for (int v = 0; v <= 255 * count; ++v)
    if ((v * multiplier) >> 16 != v / divisor) return false;
  return true;
}
// These are the ceilings of 65536 / 5 and 65536 / 7; the static_assert proves the shift gives the
// exact quotient for every sum of five or seven pixels.
constexpr uint16_t kFifth = 13108, kSeventh = 9363;
static_assert(ExactQuotients(5, kFifth, 5) && ExactQuotients(7, kSeventh, 7));

// The means of one inner block, a row of eight pixels at a time.
void SmoothBlock(const uint8_t* src, uint8_t* dst, const int* offsets, int count) {
  const __m128i multiplier = _mm_set1_epi16(static_cast<int16_t>(count == 5 ? kFifth : kSeventh));
  for (int row = 0; row < kBlock; ++row, src += kW, dst += kW) {
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < count; ++i) sum = _mm_add_epi16(sum, Load8(src + offsets[i]));
    // Takes the high half of the full 32-bit product sum x multiplier, that is (sum x multiplier)
    // >> 16. Sums reach at most 7 x 255 = 1785, so they fit the unsigned 16-bit lanes.
    const __m128i means = _mm_mulhi_epu16(sum, multiplier);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(means, means));
  }
}

// The ridge decisions of one inner block, a row of eight pixels at a time; the
// weighted sums stay within 16 bits (10 x 7 x 255 either way).
void BinarizeBlock(const uint8_t* src, uint8_t* dst, const int* along, int alongCount, const int* across, int k) {
  const __m128i ten = _mm_set1_epi16(10), weight = _mm_set1_epi16(static_cast<int16_t>(k)),
                below = _mm_set1_epi16(-1), one = _mm_set1_epi16(1);
  for (int row = 0; row < kBlock; ++row, src += kW, dst += kW) {
    __m128i a = Load8(src), b = _mm_setzero_si128();
    for (int i = 0; i < alongCount; ++i) a = _mm_add_epi16(a, _mm_add_epi16(Load8(src + along[i]), Load8(src - along[i])));
    for (int i = 0; i < 5; ++i) b = _mm_add_epi16(b, _mm_add_epi16(Load8(src + across[i]), Load8(src - across[i])));
    const __m128i d = _mm_sub_epi16(_mm_mullo_epi16(a, ten), _mm_mullo_epi16(b, weight));
    // d > -1 equals the plain form's d >= 0, and the all-ones lanes of the compare are reduced to
    // 1.
    const __m128i ridge = _mm_and_si128(_mm_cmpgt_epi16(d, below), one);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(ridge, ridge));
  }
}
#endif

// One inner block pixel by pixel; src and dst point at its first pixel.
void SmoothBlockByPixel(const uint8_t* src, uint8_t* dst, const int* offsets, int count) {
  for (int row = 0; row < kBlock; ++row, src += kW, dst += kW)
    for (int x = 0; x < kBlock; ++x) {
      int sum = 0;
      for (int i = 0; i < count; ++i) sum += src[x + offsets[i]];
      dst[x] = static_cast<uint8_t>(sum / count);
    }
}

void BinarizeBlockByPixel(const uint8_t* src, uint8_t* dst, const int* along, int alongCount, const int* across,
                          int k) {
  for (int row = 0; row < kBlock; ++row, src += kW, dst += kW)
    for (int x = 0; x < kBlock; ++x) {
      int a = src[x];
      for (int i = 0; i < alongCount; ++i) a += src[x + along[i]] + src[x - along[i]];
      int b = 0;
      for (int i = 0; i < 5; ++i) b += src[x + across[i]] + src[x - across[i]];
      // With five along pixels and k = 5 the test is a/5 >= b/10, and with seven and k = 7 it is
      // a/7 >= b/10. A pixel becomes 1 when the mean along the direction reaches the mean of the
      // ten across pixels.
      dst[x] = 10 * a - k * b >= 0 ? 1 : 0;
    }
}

// Every inner block with code 0..7 by one of the block forms.
template <auto Block>
void SmoothBlocks(const Plane& src, Plane& dst, const BlockMap& codes) {
  // The ring and blocks with codes above 7 are skipped, so those pixels of dst keep whatever they
  // held before.
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const uint8_t code = codes.at(bx, by);
      if (code > 7) continue;
      const SmoothTaps& t = kSmoothTaps[code];
      int offsets[7];
      // Taps become flat offsets; for example, (dx, dy) = (1, -2) gives -2 x 256 + 1 = -511.
      for (int i = 0; i < t.count; ++i) offsets[i] = t.taps[i].dy * kW + t.taps[i].dx;
      const int at = by * kBlock * kW + bx * kBlock;
      Block(src.data() + at, dst.data() + at, offsets, t.count);
    }
}

template <auto Block>
void BinarizeBlocks(const Plane& src, Plane& dst, BlockMap& codes) {
  // dst is cleared first, so the ring and skipped blocks come out as 0, unlike in SmoothBlocks.
  std::fill(dst.px.begin(), dst.px.end(), 0);
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const uint8_t code = codes.at(bx, by);
      if (code > 7) continue;
      const BinarizeTaps& t = kBinarizeTaps[code];
      int along[3], across[5];
      for (int i = 0; i < t.alongCount; ++i) along[i] = t.along[i].dy * kW + t.along[i].dx;
      for (int i = 0; i < 5; ++i) across[i] = t.across[i].dy * kW + t.across[i].dx;
      const int at = by * kBlock * kW + bx * kBlock;
      Block(src.data() + at, dst.data() + at, along, t.alongCount, across, t.k);
    }
  // The ring of the code map is rewritten to background here, so callers see codes changed.
  ClearRing(codes);
}

}  // namespace

void RemapDirectionCodes(BlockMap& codes) {
  for (auto& c : codes.v)
    if (c < 8) c = kRemap[c];
}

void SmoothAlongRidgesPlain(const Plane& src, Plane& dst, const BlockMap& codes) {
  SmoothBlocks<SmoothBlockByPixel>(src, dst, codes);
}

void BinarizeByDirectionPlain(const Plane& src, Plane& dst, BlockMap& codes) {
  BinarizeBlocks<BinarizeBlockByPixel>(src, dst, codes);
}

#if defined(__SSE2__)
void SmoothAlongRidges(const Plane& src, Plane& dst, const BlockMap& codes) { SmoothBlocks<SmoothBlock>(src, dst, codes); }
void BinarizeByDirection(const Plane& src, Plane& dst, BlockMap& codes) { BinarizeBlocks<BinarizeBlock>(src, dst, codes); }
#else
void SmoothAlongRidges(const Plane& src, Plane& dst, const BlockMap& codes) { SmoothAlongRidgesPlain(src, dst, codes); }
void BinarizeByDirection(const Plane& src, Plane& dst, BlockMap& codes) { BinarizeByDirectionPlain(src, dst, codes); }
#endif

// Scans each pair of rows r-1 and r, coding every column as upper pixel + 2 x lower pixel. A
// previous column of 1 beside a current column of 2, or 2 beside 1, is a diagonal link with no
// other pixel in its 2 x 2 square. Both of its pixels are cleared, and p is reset to 0, which
// matches the now empty current column.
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
