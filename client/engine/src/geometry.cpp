#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vector4.h"
#if defined(CLIENTENGINE_HAVE_AVX2)
#include <immintrin.h>
#endif

namespace clientengine {
namespace {

// Angle tables for |dx|, |dy| up to 49.
struct AngleTables {
  uint8_t direction[50][50];  // round(atan2(dy, dx) / 1.5 degrees), 0..60
  uint8_t halfAngle[50][50];  // round(atan2(b, a) / 2 / 1.5 degrees), 0..30; 30 for a = b = 0
  AngleTables() {
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 50; ++x) {
        const double deg = std::atan2(double(y), double(x)) * 180.0 / M_PI;
        direction[y][x] = uint8_t(std::lround(deg / 1.5));
        halfAngle[y][x] = (x == 0 && y == 0) ? 30 : uint8_t(std::lround(deg / 3.0));
      }
  }
};
const AngleTables& Tables() {
  static const AngleTables tables;
  return tables;
}

// a and b are not negative. Sums that fit take the much cheaper 32-bit division.
void ScaleTo49(int64_t& a, int64_t& b) {
  const int64_t m = std::max(a, b);
  if (m < 50) return;
  if (m <= INT32_MAX / 64) {
    const uint32_t m32 = uint32_t(m), half = m32 / 2;
    a = (uint32_t(a) * 49 + half) / m32, b = (uint32_t(b) * 49 + half) / m32;
  } else {
    a = (a * 49 + m / 2) / m, b = (b * 49 + m / 2) / m;
  }
}

// v / n rounded half away from zero; exact in double for the magnitudes of window sums.
int64_t RoundDiv(int64_t v, int64_t n) {
  const double q = double(v) / double(n);
  return int64_t(q >= 0 ? q + 0.5 : q - 0.5);
}

const uint8_t kFactors[60] = {100, 100, 100, 99, 99, 99, 98, 97, 96, 95, 95, 93, 92, 91, 90, 89, 88, 87, 86, 85,
                              84,  83,  82,  81, 80, 79, 79, 79, 78, 78, 78, 78, 78, 79, 79, 79, 80, 81, 82, 83,
                              84,  85,  86,  87, 88, 89, 90, 91, 92, 93, 95, 95, 96, 97, 98, 99, 99, 99, 100, 100};

}  // namespace

uint32_t ISqrt(uint64_t v) {
  uint64_t r = uint64_t(std::sqrt(double(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return uint32_t(r);
}

uint32_t ISqrtRound(uint64_t v) {
  const uint64_t r = ISqrt(v);
  return uint32_t(v - r * r > r ? r + 1 : r);
}

int PairDistance(int dx, int dy) {
  dx = std::min(std::abs(dx), 255);
  dy = std::min(std::abs(dy), 255);
  const int sq = dx * dx + dy * dy;
  if (sq >= 65536) return 255;
  const int d = int(ISqrt(sq));
  return d % 2 == 0 ? d + 1 : d;
}

int Direction(int dx, int dy) {
  int64_t ax = std::abs(dx), ay = std::abs(dy);
  ScaleTo49(ax, ay);
  const int t = Tables().direction[ay][ax];
  int d;
  if (dx >= 0 && dy >= 0) d = t;
  else if (dx < 0 && dy >= 0) d = 120 - t;
  else if (dx < 0) d = 120 + t;
  else d = 240 - t;
  return d % 240;
}

int RidgeOrientation(int64_t sxx, int64_t syy, int64_t sxy, int64_t n) {
  int64_t a = RoundDiv(std::abs(sxx - syy), n);
  int64_t b = RoundDiv(std::abs(2 * sxy), n);
  ScaleTo49(a, b);
  const int v = Tables().halfAngle[b][a];
  int g;
  if (sxx - syy > 0) g = sxy >= 0 ? v : 120 - v;
  else g = sxy > 0 ? 60 - v : 60 + v;
  if (g == 120) g = 0;
  g += 60;  // ridge orientation: g + 60 modulo 120, g being 0..119
  return g >= 120 ? g - 120 : g;
}

int Coherence(int64_t sxx, int64_t syy, int64_t sxy, int64_t n, int energyLimit) {
  const int64_t e = RoundDiv(sxx, n) / 36, f = RoundDiv(syy, n) / 36, p = RoundDiv(sxy, n) / 36;
  const int64_t e4 = e / 4, f4 = f / 4;
  const int64_t den = (e4 + f4) * (e4 + f4) / 65025;
  if (e + f < int64_t(energyLimit) * energyLimit || den <= 0) return 0;
  const int64_t p4 = p >= 0 ? p / 4 : -((-p + 3) / 4);
  const int64_t num = (2 * p4) * (2 * p4) + (e4 - f4) * (e4 - f4);
  return int(std::min<uint32_t>(255, ISqrtRound(uint64_t(num / den))));
}

WindowGradients::WindowGradients(int64_t n, int energyLimit)
    : n_(uint64_t(n)), energy_(int64_t(energyLimit) * energyLimit), by2n_(2 * uint64_t(n)), by72n_(72 * uint64_t(n)) {
  // RidgeOrientation's quadrant rules applied to every half angle of the table.
  static const auto* table = [] {
    // Three bytes more, for the four-byte reads of LookUpAvx2.
    static uint8_t t[4 * 50 * 50 + 3];
    const AngleTables& angles = Tables();
    for (int quadrant = 0; quadrant < 4; ++quadrant)
      for (int b = 0; b < 50; ++b)
        for (int a = 0; a < 50; ++a) {
          const int v = angles.halfAngle[b][a];
          int g = quadrant == 0 ? v : quadrant == 1 ? 120 - v : quadrant == 2 ? 60 - v : 60 + v;
          if (g == 120) g = 0;
          g += 60;
          t[(quadrant * 50 + b) * 50 + a] = uint8_t(g >= 120 ? g - 120 : g);
        }
    return t;
  }();
  orientation_ = table;
}

namespace {

// Both kernels follow the scalar forms with the window sums as exact doubles.
// A floor division by a constant D is X x (1 / D) nudged up: for the window
// sizes allowed (D at most 72 x 4096, below 2^19) a quotient that is not whole
// lies at least 2^-19 below the next integer, while the product errs by less
// than 2^-28; the nudge lies between the two. Floors of values below 2^31 are a
// round trip through 32-bit integers, and a correctly rounded quotient or
// square root of integers below 2^53 truncates to the exact floor.
constexpr double kNudge = 0x1p-24;

// The three window sums of windows i .. i + 3.
__attribute__((always_inline)) inline void LoadSums(const double* sxx, const double* syy, const double* sxy, int i,
                                                    Double4& xx, Double4& yy, Double4& xy) {
  std::memcpy(&xx, sxx + i, sizeof xx), std::memcpy(&yy, syy + i, sizeof yy), std::memcpy(&xy, sxy + i, sizeof xy);
}

// Table indices of the orientations of windows 0 .. count - 4k, floor(large / 2)
// folded into the scaling quotient as floor((98 small + large) / 2 large).
// Returns the number of windows done. Two passes per run: the rounded means
// and quadrants, then the scaling and the index.
CLIENTENGINE_VECTOR_CLONES
int OrientationIndices(const double* sxx, const double* syy, const double* sxy, int count, double windowPixels,
                       int32_t* index) {
  const Double4 zero = {}, one = zero + 1, n = zero + windowPixels, inverse = zero + 1 / (2 * windowPixels),
                below = zero + (kNudge - 0.5), quotientBelow = zero + (0x1p-26 - 0.5), shift = zero + 0x1.8p52;
  const Long4 magnitude = Long4{} + INT64_MAX;
  double means[2][kRun], quadrants[kRun];
  return InTwoPasses(
      count,
      [&](int i, int j) __attribute__((always_inline)) {
        Double4 xx, yy, xy;
        LoadSums(sxx, syy, sxy, i, xx, yy, xy);
        const Double4 d = xx - yy;
        // Each floor as the nearest integer to a value strictly within half of it:
        // adding and taking away 1.5 x 2^52 (where the doubles are the integers)
        // rounds to it. A nudged product lies in [k + 2^-24 - 2^-28, k + 1 - 2^-13 +
        // 2^-24 + 2^-28], less 1/2 strictly within k -+ 1/2; a quotient q <= 49.5 of
        // denominator below 2^23 lies in [k, k + 1 - 2^-23], and q - 1/2 + 2^-26
        // strictly within k -+ 1/2. Sizes by clearing the sign bit.
        const Double4 a = ((2 * Double4(Long4(d) & magnitude) + n) * inverse + below + shift) - shift;
        const Double4 b = ((4 * Double4(Long4(xy) & magnitude) + n) * inverse + below + shift) - shift;
        const Double4 notPositive = d <= 0 ? one : zero;
        const Double4 quadrant = 2 * notPositive + (xy < notPositive ? one : zero);
        std::memcpy(means[0] + j, &a, sizeof a), std::memcpy(means[1] + j, &b, sizeof b);
        std::memcpy(quadrants + j, &quadrant, sizeof quadrant);
      },
      [&](int i, int j) __attribute__((always_inline)) {
        Double4 a, b, quadrant;
        std::memcpy(&a, means[0] + j, sizeof a), std::memcpy(&b, means[1] + j, sizeof b);
        std::memcpy(&quadrant, quadrants + j, sizeof quadrant);
        const Double4 large = b > a ? b : a, small = a < b ? a : b;
        // A large of 0 (and so a numerator of 0) divides by 1.
        const Double4 twiceLarge = 2 * large;
        const Double4 k =
            ((98 * small + large) / (twiceLarge > one ? twiceLarge : one) + quotientBelow + shift) - shift;
        // Within the quadrant's table: 50 b + a, scaled 50 k + 49 (a the larger) or 2450 + k.
        const Double4 scaledAt = a >= b ? 50 * k + 49 : k + 2450;
        const Double4 within = large >= 50 ? scaledAt : 50 * b + a;
        const Int4 at = __builtin_convertvector(quadrant * 2500 + within, Int4);
        std::memcpy(index + i, &at, sizeof at);
      });
}

// Coherences of windows 0 .. count - 4k into out; returns the number done. Two
// passes per run: the rounded means and the terms of the quotient, then the
// quotient and its root.
CLIENTENGINE_VECTOR_CLONES
int CoherenceValues(const double* sxx, const double* syy, const double* sxy, int count, double windowPixels,
                    double energy, int32_t* out) {
  const Double4 zero = {}, one = zero + 1, n = zero + windowPixels, inverse = zero + 1 / (72 * windowPixels),
                below = zero + (kNudge - 0.5), quotientBelow = zero + (0x1p-26 - 0.5), shift = zero + 0x1.8p52,
                full = zero + 255;
  const Long4 magnitude = Long4{} + INT64_MAX;
  // Per window of the run: the numerator and denominator, and e + f.
  enum { kNum, kDen, kEnergy, kFields };
  double held[kFields][kRun];
  // The floors as in OrientationIndices: each value less 1/2 lies strictly within
  // half of its floor (the products below 2^17 err by under 2^-34 and leave gaps
  // of at least 1 / (72 x 4096) > 2^-19; the quotients have denominators below
  // 2^15), and quarters less 3/8 lie within 3/8 of their floor.
  return InTwoPasses(
      count,
      [&](int i, int j) __attribute__((always_inline)) {
        Double4 xx, yy, xy;
        LoadSums(sxx, syy, sxy, i, xx, yy, xy);
        const Double4 e = ((2 * xx + n) * inverse + below + shift) - shift;
        const Double4 f = ((2 * yy + n) * inverse + below + shift) - shift;
        const Double4 p = ((2 * Double4(Long4(xy) & magnitude) + n) * inverse + below + shift) - shift;
        const Double4 e4 = (e * 0.25 - 0.375 + shift) - shift, f4 = (f * 0.25 - 0.375 + shift) - shift;
        const Double4 sum = e4 + f4, spread = e4 - f4;
        const Double4 den = (sum * sum * (1 / 65025.0) + below + shift) - shift;
        // The size of p4, which is p / 4 rounded down for a positive sum and
        // -((p + 3) / 4) for a negative one (only its size counts).
        const Double4 p4 = ((p + (xy < 0 ? zero + 3 : zero)) * 0.25 - 0.375 + shift) - shift;
        const Double4 num = 4 * p4 * p4 + spread * spread, energySum = e + f;
        std::memcpy(held[kNum] + j, &num, sizeof num), std::memcpy(held[kDen] + j, &den, sizeof den);
        std::memcpy(held[kEnergy] + j, &energySum, sizeof energySum);
      },
      [&](int i, int j) __attribute__((always_inline)) {
        Double4 num, den, energySum;
        std::memcpy(&num, held[kNum] + j, sizeof num), std::memcpy(&den, held[kDen] + j, sizeof den);
        std::memcpy(&energySum, held[kEnergy] + j, sizeof energySum);
        const Double4 safe = den > one ? den : one;  // den is whole: 0 divides as 1
        const auto saturated = num >= 65281 * safe;
        const Double4 q = ((saturated ? zero : num / safe) + quotientBelow + shift) - shift;
        // q is below 65281 where it counts (2^24 fits a float exactly): the float root
        // errs by under 2^-16, while the root of a q that is not a square lies at least
        // 1 / 512 below the next integer.
        Float4 root = __builtin_convertvector(q, Float4);
#if defined(__SSE2__)
        __m128 lanes;
        std::memcpy(&lanes, &root, sizeof root);
        lanes = _mm_sqrt_ps(lanes);
        std::memcpy(&root, &lanes, sizeof root);
#else
        for (int k = 0; k < 4; ++k) root[k] = std::sqrt(root[k]);
#endif
        const Double4 r = __builtin_convertvector(__builtin_convertvector(root, Int4), Double4);
        const Double4 rounded = r + (q - r * r > r ? one : zero);
        const auto none = (energySum < energy) | (den <= 0);
        const Double4 value = none ? zero : saturated ? full : rounded;
        const Int4 v = __builtin_convertvector(value, Int4);
        std::memcpy(out + i, &v, sizeof v);
      });
}

#if defined(CLIENTENGINE_HAVE_AVX2)
// out[k] = (out[k] & 0x80) | table[index[k]] for k = 0 .. count - 8j, eight at
// a time: each entry read as the low byte of four (the table has three bytes
// to spare), the eight gathered into the low half and merged. Returns the
// number done.
CLIENTENGINE_AVX2 int LookUpAvx2(const int32_t* index, const uint8_t* table, int count, uint8_t* out) {
  const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i keep = _mm_set1_epi8(char(0x80));
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + k));
    const __m256i entries = _mm256_shuffle_epi8(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), at, 1), lowBytes);
    const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(entries), _mm256_extracti128_si256(entries, 1));
    const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + k));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_or_si128(_mm_and_si128(old, keep), eight));
  }
  return k;
}
#endif

}  // namespace

void WindowGradients::Orientations(const double* sxx, const double* syy, const double* sxy, int count,
                                   int32_t* __restrict index, uint8_t* __restrict out) const {
  int i = n_ <= kVectorWindow ? OrientationIndices(sxx, syy, sxy, count, double(n_), index) : 0;
  int k = 0;
#if defined(CLIENTENGINE_HAVE_AVX2)
  if (Avx2Here()) k = LookUpAvx2(index, orientation_, i, out);
#endif
  for (; k < i; ++k) out[k] = uint8_t((out[k] & 0x80) | orientation_[index[k]]);
  for (; i < count; ++i)
    out[i] = uint8_t((out[i] & 0x80) | Orientation(int64_t(sxx[i]), int64_t(syy[i]), int64_t(sxy[i])));
}

void WindowGradients::Coherences(const double* sxx, const double* syy, const double* sxy, int count,
                                 int32_t* __restrict scratch, uint8_t* __restrict out) const {
  int i = n_ <= kVectorWindow ? CoherenceValues(sxx, syy, sxy, count, double(n_), double(energy_), scratch) : 0;
  for (int k = 0; k < i; ++k) out[k] = uint8_t(scratch[k]);
  for (; i < count; ++i) out[i] = uint8_t(Coherence(int64_t(sxx[i]), int64_t(syy[i]), int64_t(sxy[i])));
}

int OrientationFactor(int orientation) {
  if (orientation < 0 || orientation >= 120) return 100;
  return kFactors[orientation % 60];
}

}  // namespace clientengine
