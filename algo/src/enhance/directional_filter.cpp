// Period-tuned filtering across the ridges of each block.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

constexpr int kMinPeriod = 6, kMaxPeriod = 12;
constexpr int kReach = 10;
constexpr int kTaps = 2 * kReach + 1;

struct Coefficients {
  int c[kMaxPeriod - kMinPeriod + 1][kTaps];
  int sum[kMaxPeriod - kMinPeriod + 1];
};

const Coefficients& Table() {
  static const Coefficients table = [] {
    Coefficients t{};
    for (int period = kMinPeriod; period <= kMaxPeriod; ++period) {
      const double sigma = 0.4 * period;
      int sum = 0;
      for (int s = -kReach; s <= kReach; ++s) {
        const double v = 1000.0 * std::exp(-s * s / (2 * sigma * sigma)) * std::cos(2 * M_PI * s / period);
        const int c = static_cast<int>(std::round(v));
        t.c[period - kMinPeriod][s + kReach] = c;
        sum += c;
      }
      t.sum[period - kMinPeriod] = sum;
    }
    return t;
  }();
  return table;
}

// Linear offsets of the taps across the ridges, per filter-order code.
const std::array<std::array<int, kTaps>, 8>& Taps() {
  static const std::array<std::array<int, kTaps>, 8> taps = [] {
    std::array<std::array<int, kTaps>, 8> t{};
    for (int code = 0; code < 8; ++code)
      for (int s = -kReach; s <= kReach; ++s) {
        const int dx = static_cast<int>(std::trunc(s * std::sin(kCodeRadians[code])));
        const int dy = static_cast<int>(std::trunc(s * std::cos(kCodeRadians[code])));
        t[code][s + kReach] = dy * ext::kW + dx;
      }
    return t;
  }();
  return taps;
}

}  // namespace

int FilterCoefficient(int period, int s) { return Table().c[period - kMinPeriod][s + kReach]; }
int FilterRowSum(int period) { return Table().sum[period - kMinPeriod]; }

namespace {

// One block, pixel by pixel; taps outside the image buffer add nothing (only
// blocks of the first and last inner rows have any).
void FilterBlockByPixel(const Plane& source, Plane& destination, const int* offsets, const int* c, int divisor,
                        int bx, int by, bool edge) {
  for (int y = by * 8; y < by * 8 + 8; ++y)
    for (int x = bx * 8; x < bx * 8 + 8; ++x) {
      const int at = y * ext::kW + x;
      int acc = 0;
      if (edge) {
        for (int s = 0; s < kTaps; ++s) {
          const int i = at + offsets[s];
          if (i >= 0 && i < ext::kPixels) acc += c[s] * source.px[i];
        }
      } else {
        const uint8_t* p = source.data() + at;
        for (int s = 0; s < kTaps; ++s) acc += c[s] * p[offsets[s]];
      }
      const int v = acc / divisor;
      destination.px[at] = static_cast<uint8_t>(v < 1 ? 0 : v > 255 ? 255 : v);
    }
}

#if defined(__SSE2__)
// The same for a block whose taps all lie inside, a row of eight pixels at a
// time: two taps per 16-bit multiply-add (weights fit 16 bits). The sums stay
// below 2^23 in magnitude, so the correctly rounded quotient of doubles
// truncates to the integer quotient.
void FilterInnerBlock(const uint8_t* source, uint8_t* destination, const int* offsets, const int* c, int divisor,
                      int at0) {
  constexpr int kPairs = (kTaps + 1) / 2;
  __m128i weights[kPairs];
  for (int j = 0; j < kPairs; ++j) {
    const int second = 2 * j + 1 < kTaps ? c[2 * j + 1] : 0;
    weights[j] = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(second) << 16) | (c[2 * j] & 0xFFFF)));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128d d = _mm_set1_pd(divisor);
  auto load = [&](const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  };
  auto quotients = [&](__m128i sums) {
    const __m128i low = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(sums), d));
    const __m128i high = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(sums, sums)), d));
    return _mm_unpacklo_epi64(low, high);
  };
  for (int row = 0; row < 8; ++row) {
    const uint8_t* p = source + at0 + row * ext::kW;
    __m128i low = zero, high = zero;
    for (int j = 0; j < kPairs; ++j) {
      const __m128i first = load(p + offsets[2 * j]);
      const __m128i second = 2 * j + 1 < kTaps ? load(p + offsets[2 * j + 1]) : zero;
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weights[j]));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weights[j]));
    }
    // Quotients below 1 become 0, above 255 become 255: signed then unsigned saturation.
    const __m128i words = _mm_packs_epi32(quotients(low), quotients(high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + at0 + row * ext::kW), _mm_packus_epi16(words, words));
  }
}
#endif

template <typename FilterBlock>
void FilterBlocks(BlockMap& periods, const BlockMap& codes, FilterBlock filter) {
  const Coefficients& table = Table();
  const auto& taps = Taps();
  for (int by = 1; by < ext::kBH - 1; ++by)
    for (int bx = 1; bx < ext::kBW - 1; ++bx) {
      uint8_t& period = periods.at(bx, by);
      if (period < kMinPeriod) period = kMinPeriod;
      if (period > kMaxPeriod) period = kMaxPeriod;
      const uint8_t code = codes.at(bx, by);
      if (code >= 8) continue;
      const bool edge = bx == 1 || by == 1 || bx == ext::kBW - 2 || by == ext::kBH - 2;
      filter(taps[code].data(), table.c[period - kMinPeriod], table.sum[period - kMinPeriod], bx, by, edge);
    }
}

}  // namespace

void FilterByRidgeDirectionByPixel(const Plane& source, Plane& destination, const BlockMap& codes,
                                   BlockMap& periods) {
  FilterBlocks(periods, codes, [&](const int* offsets, const int* c, int divisor, int bx, int by, bool edge) {
    FilterBlockByPixel(source, destination, offsets, c, divisor, bx, by, edge);
  });
}

void FilterByRidgeDirection(const Plane& source, Plane& destination, const BlockMap& codes, BlockMap& periods) {
  FilterBlocks(periods, codes, [&](const int* offsets, const int* c, int divisor, int bx, int by, bool edge) {
#if defined(__SSE2__)
    // Taps that reach past the block's row ends land in the rows beside it and
    // count there too; only taps outside the buffer need the pixel form.
    const int at = by * 8 * ext::kW + bx * 8;
    const auto [lowest, highest] = std::minmax_element(offsets, offsets + kTaps);
    if (!edge || (at + *lowest >= 0 && at + 7 * ext::kW + 7 + *highest < ext::kPixels))
      return FilterInnerBlock(source.data(), destination.data(), offsets, c, divisor, at);
#endif
    FilterBlockByPixel(source, destination, offsets, c, divisor, bx, by, edge);
  });
}

}  // namespace ridge::enhance
