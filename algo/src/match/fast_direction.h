// Whole-degree line direction of an integer offset, as the pair tables hold it:
// int(atan2(dy, dx) * 57.29583), truncated toward zero. A cheap arctangent
// decides the integer wherever it lies clear of an integer by more than the
// margin below; elsewhere std::atan2 gives it, so every result equals the
// plain expression.
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/core.h"

namespace ridge::match {

inline constexpr double kRadToDeg = 57.29583;
// The approximation (in single precision, four offsets to a vector) stays
// within 4e-5 degrees of the true angle; the tests hold it to a tenth of this
// margin.
inline constexpr float kDirectionMargin = 1e-3f;

// The plain expression.
int ExactDirection(int dx, int dy);

// Arctangent of w, |w| <= 0.4143 (just over tan(pi / 8)): odd polynomial of degree 9.
inline float SmallArcTangent(float w) {
  const float z = w * w;
  return (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * w + w;
}

// atan2(|dy|, dx) * 57.29583, approximated, for |dx|, |dy| below 2^24. Every
// choice is an integer select so that loops over many offsets vectorise.
inline float ApproximateDegrees(int dx, int dy) {
  const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  const int steep = ay > ax, behind = dx < 0;
  const int big = steep ? ay : ax, small = steep ? ax : ay;
  // Above 29/70 (just over tan(pi / 8)), atan(s / b) = pi / 4 + atan((s - b) / (s + b)).
  // Shifts, not multiplications, which SSE2 lacks for 32-bit lanes.
  const int upper = (small << 6) + (small << 2) + (small << 1) > (big << 5) - (big << 1) - big;
  const int mask = -upper;
  // (0, 0) divides 0 by 1: its angle 0 lies on an integer and goes to the plain expression.
  const float w = static_cast<float>(small - (big & mask)) / static_cast<float>(big + (small & mask) + (big == 0));
  float angle = SmallArcTangent(w) + static_cast<float>(upper) * 0.785398163f;
  angle = static_cast<float>(steep) * 1.57079633f + static_cast<float>(1 - 2 * steep) * angle;
  angle = static_cast<float>(behind) * 3.14159265f + static_cast<float>(1 - 2 * behind) * angle;
  return angle * static_cast<float>(kRadToDeg);
}

#if defined(__SSE2__)
// ApproximateDegrees of four offsets, the same operations in the same order,
// so that every lane equals the scalar result bit for bit.
inline __m128 ApproximateDegrees4(__m128i dx, __m128i dy) {
  const __m128i signX = _mm_srai_epi32(dx, 31), signY = _mm_srai_epi32(dy, 31);
  const __m128i ax = _mm_sub_epi32(_mm_xor_si128(dx, signX), signX);
  const __m128i ay = _mm_sub_epi32(_mm_xor_si128(dy, signY), signY);
  const __m128i steep = _mm_cmpgt_epi32(ay, ax);  // all ones where steep
  const __m128i big = _mm_or_si128(_mm_and_si128(steep, ay), _mm_andnot_si128(steep, ax));
  const __m128i small = _mm_or_si128(_mm_and_si128(steep, ax), _mm_andnot_si128(steep, ay));
  const __m128i seventy = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(small, 6), _mm_slli_epi32(small, 2)),
                                        _mm_slli_epi32(small, 1));
  const __m128i twentyNine = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(big, 5), _mm_slli_epi32(big, 1)), big);
  const __m128i upper = _mm_cmpgt_epi32(seventy, twentyNine);  // all ones where upper
  const __m128i zeroBig = _mm_srli_epi32(_mm_cmpeq_epi32(big, _mm_setzero_si128()), 31);
  const __m128 w = _mm_div_ps(_mm_cvtepi32_ps(_mm_sub_epi32(small, _mm_and_si128(big, upper))),
                              _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(big, _mm_and_si128(small, upper)), zeroBig)));
  const __m128 z = _mm_mul_ps(w, w);
  __m128 p = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(8.05374449538e-2f), z), _mm_set1_ps(1.38776856032e-1f));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(1.99777106478e-1f));
  p = _mm_sub_ps(_mm_mul_ps(p, z), _mm_set1_ps(3.33329491539e-1f));
  p = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, z), w), w);
  // upper * pi / 4 is added as 1.0f or 0.0f times the constant, as the scalar form does.
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 angle = _mm_add_ps(p, _mm_mul_ps(_mm_and_ps(_mm_castsi128_ps(upper), one), _mm_set1_ps(0.785398163f)));
  // Where steep, 1.57079633 - angle (one rounding, as 1 * c + (-1) * angle gives); else angle.
  const __m128 turned = _mm_sub_ps(_mm_set1_ps(1.57079633f), angle);
  angle = _mm_or_ps(_mm_and_ps(_mm_castsi128_ps(steep), turned), _mm_andnot_ps(_mm_castsi128_ps(steep), angle));
  const __m128 behind = _mm_castsi128_ps(signX);
  const __m128 back = _mm_sub_ps(_mm_set1_ps(3.14159265f), angle);
  angle = _mm_or_ps(_mm_and_ps(behind, back), _mm_andnot_ps(behind, angle));
  return _mm_mul_ps(angle, _mm_set1_ps(static_cast<float>(kRadToDeg)));
}
#endif

// The approximation v = ApproximateDegrees(dx, dy) lies too near an integer to
// decide the truncation.
inline bool Undecided(float v) {
  const float fraction = v - static_cast<float>(static_cast<int>(v));
  return (fraction < kDirectionMargin) | (fraction > 1 - kDirectionMargin);
}

// The direction from v = ApproximateDegrees(dx, dy).
inline int DirectionFrom(float v, int dx, int dy) {
  if (Undecided(v)) return ExactDirection(dx, dy);
  const int t = static_cast<int>(v);
  return dy < 0 ? -t : t;
}

// Signed degrees of the offset from v = ApproximateDegrees(dx, dy).
inline float SignedDegrees(float v, int dy) { return dy < 0 ? -v : v; }

// Signed degrees of the offset turned by quarterTurns (-1, 1 or 2) quarter
// turns, from its signed degrees s, within (-180.00001, 180.00001].
inline constexpr float kHalfTurn = static_cast<float>(3.14159265358979323846 * kRadToDeg);
inline float TurnedDegrees(float s, int quarterTurns) {
  const float r = s + static_cast<float>(quarterTurns) * (kHalfTurn / 2);
  return r > kHalfTurn ? r - 2 * kHalfTurn : (r <= -kHalfTurn ? r + 2 * kHalfTurn : r);
}

#if defined(__SSE2__)
// TurnedDegrees of four lanes, the same operations (every lane equals the scalar result bit for bit).
inline __m128 TurnedDegrees4(__m128 s, int quarterTurns) {
  const __m128 half = _mm_set1_ps(kHalfTurn), whole = _mm_set1_ps(2 * kHalfTurn);
  const __m128 r = _mm_add_ps(s, _mm_set1_ps(static_cast<float>(quarterTurns) * (kHalfTurn / 2)));
  const __m128 above = _mm_cmpgt_ps(r, half), below = _mm_cmple_ps(r, _mm_set1_ps(-kHalfTurn));
  const __m128 wrapped = _mm_or_ps(_mm_and_ps(below, _mm_add_ps(r, whole)), _mm_andnot_ps(below, r));
  return _mm_or_ps(_mm_and_ps(above, _mm_sub_ps(r, whole)), _mm_andnot_ps(above, wrapped));
}
#endif

#if defined(__SSE2__)
// GCC takes the undefined sources of the AVX-512 intrinsics for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Single-precision arithmetic of sixteen lanes through the rounding forms,
// which the compiler never fuses into multiply-adds (AVX-512 brings them; so
// scalar float arithmetic inlined into an AVX-512 function may be fused: the
// plain expressions stay out of them).
inline constexpr int kCurrentRounding = _MM_FROUND_CUR_DIRECTION;
RIDGEMATCH_AVX512 inline __m512 Add16(__m512 a, __m512 b) { return _mm512_add_round_ps(a, b, kCurrentRounding); }
RIDGEMATCH_AVX512 inline __m512 Sub16(__m512 a, __m512 b) { return _mm512_sub_round_ps(a, b, kCurrentRounding); }
RIDGEMATCH_AVX512 inline __m512 Mul16(__m512 a, __m512 b) { return _mm512_mul_round_ps(a, b, kCurrentRounding); }

// ApproximateDegrees of sixteen offsets (AVX-512), the same operations in the
// same order (every lane equals the scalar result bit for bit); onLine: a bit
// per lane on an axis or a diagonal but (0, 0), whose reduced argument is 0.
RIDGEMATCH_AVX512 inline __m512 ApproximateDegrees16(__m512i dx, __m512i dy, __mmask16& onLine) {
  const __m512i ax = _mm512_abs_epi32(dx), ay = _mm512_abs_epi32(dy), zero = _mm512_setzero_si512();
  const __mmask16 steep = _mm512_cmpgt_epi32_mask(ay, ax);
  const __m512i big = _mm512_mask_blend_epi32(steep, ax, ay), small = _mm512_mask_blend_epi32(steep, ay, ax);
  const __mmask16 upper = _mm512_cmpgt_epi32_mask(_mm512_mullo_epi32(small, _mm512_set1_epi32(70)),
                                                  _mm512_mullo_epi32(big, _mm512_set1_epi32(29)));
  const __mmask16 zeroBig = _mm512_cmpeq_epi32_mask(big, zero);
  const __m512i numerator = _mm512_mask_sub_epi32(small, upper, small, big);
  onLine = _mm512_mask_cmpeq_epi32_mask(static_cast<__mmask16>(~zeroBig), numerator, zero);
  __m512i denominator = _mm512_mask_add_epi32(big, upper, big, small);
  denominator = _mm512_mask_add_epi32(denominator, zeroBig, denominator, _mm512_set1_epi32(1));
  const __m512 w =
      _mm512_div_round_ps(_mm512_cvtepi32_ps(numerator), _mm512_cvtepi32_ps(denominator), kCurrentRounding);
  const __m512 z = Mul16(w, w);
  __m512 p = Sub16(Mul16(_mm512_set1_ps(8.05374449538e-2f), z), _mm512_set1_ps(1.38776856032e-1f));
  p = Add16(Mul16(p, z), _mm512_set1_ps(1.99777106478e-1f));
  p = Sub16(Mul16(p, z), _mm512_set1_ps(3.33329491539e-1f));
  p = Add16(Mul16(Mul16(p, z), w), w);
  // upper * pi / 4 as 1.0f or 0.0f times the constant: the constant or +0.
  __m512 angle = Add16(p, _mm512_maskz_mov_ps(upper, _mm512_set1_ps(0.785398163f)));
  angle = _mm512_mask_blend_ps(steep, angle, Sub16(_mm512_set1_ps(1.57079633f), angle));
  angle = _mm512_mask_blend_ps(_mm512_movepi32_mask(dx), angle, Sub16(_mm512_set1_ps(3.14159265f), angle));
  return Mul16(angle, _mm512_set1_ps(static_cast<float>(kRadToDeg)));
}

// TurnedDegrees of sixteen lanes, the same operations (AVX-512).
RIDGEMATCH_AVX512 inline __m512 TurnedDegrees16(__m512 s, int quarterTurns) {
  const __m512 half = _mm512_set1_ps(kHalfTurn), whole = _mm512_set1_ps(2 * kHalfTurn);
  const __m512 r = Add16(s, _mm512_set1_ps(static_cast<float>(quarterTurns) * (kHalfTurn / 2)));
  const __m512 wrapped =
      _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, _mm512_set1_ps(-kHalfTurn), _CMP_LE_OS), r, Add16(r, whole));
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, half, _CMP_GT_OS), wrapped, Sub16(r, whole));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The direction of (dx, dy) from an approximation s of its signed degrees.
// Where s decides, it lies clear of 0 and of the half turn, so that its sign
// is that of dy.
inline int DirectionFromSigned(float s, int dx, int dy) {
  const float v = s < 0 ? -s : s;
  if (Undecided(v)) return ExactDirection(dx, dy);
  const int t = static_cast<int>(v);
  return s < 0 ? -t : t;
}

inline int LineDirection(int dx, int dy) { return DirectionFrom(ApproximateDegrees(dx, dy), dx, dy); }

// An offset on an axis or a diagonal, but not (0, 0), reduces to w = 0 in
// ApproximateDegrees: its approximation, and each turn of it, is one of a few
// constants whatever its length, and lies within the margin of an integer
// yet truncates to the plain expression's direction (the tests check every
// such direction and turn). The vector rows take these lanes as decided.
inline bool OnAxisOrDiagonal(int dx, int dy) {
  const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  return (ax | ay) != 0 && (ax == 0 || ay == 0 || ax == ay);
}

// Distances: int(sqrt(dx * dx + dy * dy)) in double precision. Where |dx| and
// |dy| are at most kSingleRootLimit the square N is an integer below 2^24,
// exact in single precision, and its truncated single-precision root is the
// same m = floor(sqrt(N)): sqrt is correctly rounded and monotonic, m itself
// is a float, and below m + 1 <= 4096 the root stays more than 1 / (2 (m + 1))
// >= 2^-13 (half the spacing of floats there) under m + 1, so it never rounds
// up to it (the tests check N = m * m and (m + 1) * (m + 1) - 1 for every m).
inline constexpr int kSingleRootLimit = 2896;
static_assert(2 * kSingleRootLimit * kSingleRootLimit < (1 << 24));
inline int SingleRoot(int square) { return static_cast<int>(std::sqrt(static_cast<float>(square))); }

}  // namespace ridge::match
