#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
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

int FoldDirection(int d) {
  d %= 240;
  if (d < 0) d += 240;
  return d > 120 ? 240 - d : d;
}

int FoldOrientation(int d) {
  d %= 120;
  if (d < 0) d += 120;
  return d > 60 ? 120 - d : d;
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
    static uint8_t t[4 * 50 * 50];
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

// Orientation of one window from its sums as doubles, as Orientations computes
// it two at a time: a and b are floor(X / 2n) as X x (1 / 2n) nudged up by 2^-18
// (for X below 2^35 the product errs by less than 2^-20, and a quotient that is
// not whole lies at least 1 / 2n, over 2^-13, below the next integer); the
// scaling quotient is a correctly rounded division of integers below 2^53, which
// truncates to the exact floor. Returns the table index.
int32_t WindowGradients::OrientationIndex(double sxx, double syy, double sxy) const {
  const double n = double(n_), inverse = 1.0 / double(2 * n_), nudge = 0x1p-18;
  const double d = sxx - syy;
  const double a = double(int32_t((2 * std::fabs(d) + n) * inverse + nudge));
  const double b = double(int32_t((4 * std::fabs(sxy) + n) * inverse + nudge));
  const bool aLarger = a >= b;
  const double large = aLarger ? a : b, small = aLarger ? b : a;
  const double half = double(int32_t(large * 0.5));
  const double k = double(int32_t((49 * small + half) / (large + (large == 0 ? 1.0 : 0.0))));
  const bool scaled = large >= 50;
  const double ia = scaled ? (aLarger ? 49.0 : k) : a, ib = scaled ? (aLarger ? k : 49.0) : b;
  const double notPositive = d <= 0 ? 1.0 : 0.0;
  const double quadrant = 2 * notPositive + (sxy < notPositive ? 1.0 : 0.0);
  return int32_t((quadrant * 50 + ib) * 50 + ia);
}

void WindowGradients::Orientations(const double* __restrict sxx, const double* __restrict syy,
                                   const double* __restrict sxy, int count, int32_t* __restrict index,
                                   uint8_t* __restrict out) const {
  int i = 0;
#if defined(__SSE2__)
  // The same steps on two windows at a time (SSE2 is part of every x86-64).
  const __m128d n = _mm_set1_pd(double(n_)), inverse = _mm_set1_pd(1.0 / double(2 * n_)),
                nudge = _mm_set1_pd(0x1p-18), signMask = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0),
                two = _mm_set1_pd(2.0), four = _mm_set1_pd(4.0), halfOne = _mm_set1_pd(0.5),
                fortyNine = _mm_set1_pd(49.0), fifty = _mm_set1_pd(50.0), zero = _mm_setzero_pd();
  auto floorOf = [](__m128d v) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(v)); };
  auto select = [](__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
  };
  for (; i + 2 <= count; i += 2) {
    const __m128d xy = _mm_loadu_pd(sxy + i);
    const __m128d d = _mm_sub_pd(_mm_loadu_pd(sxx + i), _mm_loadu_pd(syy + i));
    const __m128d a =
        floorOf(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(two, _mm_andnot_pd(signMask, d)), n), inverse), nudge));
    const __m128d b =
        floorOf(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(four, _mm_andnot_pd(signMask, xy)), n), inverse), nudge));
    const __m128d aLarger = _mm_cmpge_pd(a, b);
    const __m128d large = select(aLarger, a, b), small = select(aLarger, b, a);
    const __m128d half = floorOf(_mm_mul_pd(large, halfOne));
    const __m128d divisor = _mm_add_pd(large, _mm_and_pd(_mm_cmpeq_pd(large, zero), one));
    const __m128d k = floorOf(_mm_div_pd(_mm_add_pd(_mm_mul_pd(fortyNine, small), half), divisor));
    const __m128d scaled = _mm_cmpge_pd(large, fifty);
    const __m128d ia = select(scaled, select(aLarger, fortyNine, k), a);
    const __m128d ib = select(scaled, select(aLarger, k, fortyNine), b);
    const __m128d notPositive = _mm_and_pd(_mm_cmple_pd(d, zero), one);
    const __m128d low = _mm_and_pd(_mm_cmplt_pd(xy, notPositive), one);
    const __m128d quadrant = _mm_add_pd(_mm_mul_pd(two, notPositive), low);
    const __m128d at = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(quadrant, fifty), ib), fifty), ia);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(index + i), _mm_cvttpd_epi32(at));
  }
#endif
  for (; i < count; ++i) index[i] = OrientationIndex(sxx[i], syy[i], sxy[i]);
  for (i = 0; i < count; ++i) out[i] = uint8_t((out[i] & 0x80) | orientation_[index[i]]);
}

int OrientationFactor(int orientation) {
  if (orientation < 0 || orientation >= 120) return 100;
  return kFactors[orientation % 60];
}

}  // namespace clientengine
