// The pair tables' fast line direction against the plain atan2 expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "match/fast_direction.h"

namespace ridge::match {
namespace {

// Every offset of two minutiae on a sensor image, and offsets of foreign
// 16-bit coordinates (pairs of large values and random ones).
std::vector<std::pair<int, int>> Offsets() {
  std::vector<std::pair<int, int>> offsets;
  for (int dx = -600; dx <= 600; ++dx)
    for (int dy = -600; dy <= 600; ++dy) offsets.push_back({dx, dy});
  for (int dx = -65813; dx <= 65813; dx += 331)
    for (int dy = -65813; dy <= 65813; dy += 331) offsets.push_back({dx, dy});
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any(-65813, 65813);
  for (int n = 0; n < 200000; ++n) offsets.push_back({any(random), any(random)});
  return offsets;
}

TEST(FastDirection, EqualsThePlainExpressionOverTheWholeRange) {
  long mismatches = 0;
  for (const auto& [dx, dy] : Offsets())
    if (LineDirection(dx, dy) != ExactDirection(dx, dy) && ++mismatches <= 10)
      ADD_FAILURE() << "dx " << dx << " dy " << dy << ": " << LineDirection(dx, dy) << " for "
                    << ExactDirection(dx, dy);
  EXPECT_EQ(mismatches, 0);
  const int kCases[][3] = {{0, 0, 0},    {5, 0, 0},     {-5, 0, 180},    {0, 7, 90},
                           {0, -7, -90}, {3, 3, 45},    {-3, -3, -135},  {1, -1000, -89}};
  for (const auto& c : kCases) EXPECT_EQ(LineDirection(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
}

// The pair tables of turned lists take their directions from the unturned
// list's approximation: exact as well, for every turn the orientations use.
TEST(FastDirection, TurnedOffsetsEqualThePlainExpression) {
  struct Turn {
    int quarterTurns;
    int Dx(int dx, int dy) const { return quarterTurns == 1 ? -dy : quarterTurns == -1 ? dy : -dx; }
    int Dy(int dx, int dy) const { return quarterTurns == 1 ? dx : quarterTurns == -1 ? -dx : -dy; }
  };
  for (const Turn turn : {Turn{1}, Turn{-1}, Turn{2}}) {
    SCOPED_TRACE(turn.quarterTurns);
    long mismatches = 0;
    long double worst = 0;
    for (const auto& [dx, dy] : Offsets()) {
      const int tx = turn.Dx(dx, dy), ty = turn.Dy(dx, dy);
      const float s = TurnedDegrees(SignedDegrees(ApproximateDegrees(dx, dy), dy), turn.quarterTurns);
      if (DirectionFromSigned(s, tx, ty) != ExactDirection(tx, ty) && ++mismatches <= 10)
        ADD_FAILURE() << "dx " << dx << " dy " << dy << ": " << DirectionFromSigned(s, tx, ty) << " for "
                      << ExactDirection(tx, ty);
      if (dx == 0 && dy == 0) continue;
      // Error of the signed degrees, a whole turn apart counting as none.
      const long double exact = std::atan2(static_cast<long double>(ty), static_cast<long double>(tx)) * kRadToDeg;
      const long double turnDegrees = 2 * 3.14159265358979323846L * kRadToDeg;
      long double error = std::fabs(static_cast<long double>(s) - exact);
      error = std::min(error, std::fabs(error - turnDegrees));
      worst = std::max(worst, error);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_LT(worst, kDirectionMargin / 10);
  }
}

// Offsets on an axis or a diagonal: the truncated approximation, and that of
// each turn, is the plain expression's direction, for every such direction
// (the values do not depend on the length, shown here from 1 to the 16-bit
// ends), though each lies within the margin; (0, 0) is not among them.
TEST(FastDirection, AxesAndDiagonalsTruncateToThePlainExpression) {
  auto truncated = [](float s) {
    const int t = static_cast<int>(s < 0 ? -s : s);
    return s < 0 ? -t : t;
  };
  const int kQuarterTurns[] = {1, -1, 2};
  for (int ux = -1; ux <= 1; ++ux)
    for (int uy = -1; uy <= 1; ++uy)
      for (int length : {1, 2, 3, 7, 100, 299, 4096, 65535}) {
        const int dx = ux * length, dy = uy * length;
        SCOPED_TRACE(std::to_string(dx) + ", " + std::to_string(dy));
        ASSERT_EQ(OnAxisOrDiagonal(dx, dy), ux != 0 || uy != 0);
        if (!OnAxisOrDiagonal(dx, dy)) continue;
        const float v = ApproximateDegrees(dx, dy), s = SignedDegrees(v, dy);
        EXPECT_TRUE(Undecided(v));
        EXPECT_EQ(truncated(s), ExactDirection(dx, dy));
        for (int quarterTurns : kQuarterTurns) {
          const int tx = quarterTurns == 1 ? -dy : quarterTurns == -1 ? dy : -dx;
          const int ty = quarterTurns == 1 ? dx : quarterTurns == -1 ? -dx : -dy;
          EXPECT_EQ(truncated(TurnedDegrees(s, quarterTurns)), ExactDirection(tx, ty)) << "turn " << quarterTurns;
        }
      }
  // Near the axes and diagonals but off them.
  for (const auto& [dx, dy] : {std::pair{5, 1}, {1, 5}, {5, 4}, {-4, 5}, {65535, 65534}, {0, 0}})
    EXPECT_FALSE(OnAxisOrDiagonal(dx, dy)) << dx << ", " << dy;
}

// Single-precision roots of squares up to 2 * kSingleRootLimit^2 truncate as
// double-precision ones: at every square and just below the next (the roots
// between lie between these, both sides monotonic).
TEST(FastDirection, SingleRootsOfSmallSquaresTruncateAsDoubleOnes) {
  const long largest = 2L * kSingleRootLimit * kSingleRootLimit;
  long checked = 0;
  for (long m = 0; m * m <= largest; ++m)
    for (long square : {m * m, (m + 1) * (m + 1) - 1}) {
      if (square > largest) continue;
      ASSERT_EQ(SingleRoot(static_cast<int>(square)), static_cast<int>(std::sqrt(static_cast<double>(square))))
          << square;
      ++checked;
    }
  EXPECT_GT(checked, 8000);
  // Beyond the limit single precision would not do: a square whose root it rounds up.
  EXPECT_NE(SingleRoot(16785408), static_cast<int>(std::sqrt(16785408.0)));
}

#if defined(__SSE2__)
// Lanes of the vector forms against the scalar approximation, bit for bit:
// v[lane] the approximation of offset lane, turned[t * lanes + lane] the turn
// by kQuarterTurns[t] of its signed degrees. Returns the mismatches (the first
// ten reported).
constexpr int kQuarterTurns[] = {1, -1, 2};
long LaneMismatches(int lanes, const int* dx, const int* dy, const float* v, const float* turned) {
  long mismatches = 0;
  for (int lane = 0; lane < lanes; ++lane) {
    const float scalar = ApproximateDegrees(dx[lane], dy[lane]);
    if (std::memcmp(&v[lane], &scalar, sizeof scalar) != 0 && ++mismatches <= 10)
      ADD_FAILURE() << lanes << " lanes, dx " << dx[lane] << " dy " << dy[lane] << ": " << v[lane] << " for "
                    << scalar;
    const float s = SignedDegrees(scalar, dy[lane]);
    for (int t = 0; t < 3; ++t) {
      const float turn = TurnedDegrees(s, kQuarterTurns[t]);
      if (std::memcmp(&turned[t * lanes + lane], &turn, sizeof turn) != 0 && ++mismatches <= 10)
        ADD_FAILURE() << lanes << " lanes, turn " << kQuarterTurns[t] << " of " << s << ": "
                      << turned[t * lanes + lane] << " for " << turn;
    }
  }
  return mismatches;
}

// The SSE2 pair tables take four directions (and their turns) at a time: each
// lane the scalar result bit for bit, so that both paths decide alike.
TEST(FastDirection, FourLanesEqualTheScalarApproximationAndTurns) {
  const auto offsets = Offsets();
  long mismatches = 0;
  for (size_t p = 0; p + 4 <= offsets.size(); p += 4) {
    alignas(16) int dx[4], dy[4];
    for (int lane = 0; lane < 4; ++lane) dx[lane] = offsets[p + lane].first, dy[lane] = offsets[p + lane].second;
    alignas(16) float v[4], s[4], turned[3 * 4];
    _mm_store_ps(v, ApproximateDegrees4(_mm_load_si128(reinterpret_cast<const __m128i*>(dx)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(dy))));
    for (int lane = 0; lane < 4; ++lane) s[lane] = SignedDegrees(v[lane], dy[lane]);
    for (int t = 0; t < 3; ++t) _mm_store_ps(turned + 4 * t, TurnedDegrees4(_mm_load_ps(s), kQuarterTurns[t]));
    mismatches += LaneMismatches(4, dx, dy, v, turned);
  }
  EXPECT_EQ(mismatches, 0);
}

// Sixteen offsets at a time through the AVX-512 forms: v, the turns of the
// signed degrees and the axis-or-diagonal lanes. (The scalar references stay
// out of this function, where the compiler could fuse their arithmetic.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
RIDGEMATCH_AVX512 void SixteenLanes(const int* dx, const int* dy, float* v, float* turned, unsigned& onLine) {
  __mmask16 lines;
  const __m512 approximation = ApproximateDegrees16(_mm512_loadu_si512(dx), _mm512_loadu_si512(dy), lines);
  onLine = lines;
  _mm512_storeu_ps(v, approximation);
  const __m512 s = _mm512_mask_sub_ps(approximation, _mm512_movepi32_mask(_mm512_loadu_si512(dy)),
                                      _mm512_setzero_ps(), approximation);
  for (int t = 0; t < 3; ++t) _mm512_storeu_ps(turned + 16 * t, TurnedDegrees16(s, kQuarterTurns[t]));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(FastDirection, SixteenLanesEqualTheScalarApproximationAndTurns) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512 here: its forms are not run";
  const auto offsets = Offsets();
  long mismatches = 0;
  for (size_t p = 0; p + 16 <= offsets.size(); p += 16) {
    int dx[16], dy[16];
    for (int lane = 0; lane < 16; ++lane) dx[lane] = offsets[p + lane].first, dy[lane] = offsets[p + lane].second;
    float v[16], turned[3 * 16];
    unsigned onLine = 0;
    SixteenLanes(dx, dy, v, turned, onLine);
    for (int lane = 0; lane < 16; ++lane)
      if ((onLine >> lane & 1) != OnAxisOrDiagonal(dx[lane], dy[lane]) && ++mismatches <= 10)
        ADD_FAILURE() << "on a line: dx " << dx[lane] << " dy " << dy[lane];
    mismatches += LaneMismatches(16, dx, dy, v, turned);
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

// The margin within which the plain expression decides must exceed the
// approximation's error by far, or the fast path could truncate differently.
TEST(FastDirection, ApproximationStaysWellWithinItsMargin) {
  long double worst = 0;
  for (const auto& [dx, dy] : Offsets()) {
    if (dx == 0 && dy == 0) continue;
    const long double exact =
        std::atan2(static_cast<long double>(std::abs(dy)), static_cast<long double>(dx)) * kRadToDeg;
    worst = std::max(worst, std::fabs(static_cast<long double>(ApproximateDegrees(dx, dy)) - exact));
  }
  // Every reduced argument (up to 29/70, where the reduction switches), not
  // only those of integer offsets.
  for (int n = 0; n <= 4000000; ++n) {
    const float w = static_cast<float>(0.4143L * n / 4000000);
    const long double error = static_cast<long double>(SmallArcTangent(w)) - std::atan(static_cast<long double>(w));
    worst = std::max(worst, std::fabs(error) * kRadToDeg);
  }
  EXPECT_LT(worst, kDirectionMargin / 10);
}

}  // namespace
}  // namespace ridge::match
