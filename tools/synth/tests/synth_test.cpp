/*
 * Tests of finger synthesis. The same seed must give the same bytes, and impossible sizes must be
 * refused. Fingers at several sizes and resolutions must have plausible ridge spacing, masks and
 * minutiae. Each pattern class must have its singular points. One fixed seed must keep producing a
 * known image hash. Bounds on spacing scale with dpi / 500.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "fpsynth/synth.h"

namespace fpsynth {
namespace {

// Hashes a byte range by xoring each byte into the state and then multiplying, so any changed
// pixel changes the result; it is used only to pin the known print.
uint64_t Fnv(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001b3ull;
  return h;
}

TEST(Synthesis, SameSeedGivesTheSameBytes) {
  // Seed 8 is the control: a different seed must give different ridges.
  const Finger a = MakeFinger(7), b = MakeFinger(7), c = MakeFinger(8);
  EXPECT_EQ(a.ridges, b.ridges);
  EXPECT_EQ(a.mask, b.mask);
  ASSERT_EQ(a.minutiae.size(), b.minutiae.size());
  for (size_t i = 0; i < a.minutiae.size(); ++i) {
    EXPECT_EQ(a.minutiae[i].x, b.minutiae[i].x);
    EXPECT_EQ(a.minutiae[i].angle, b.minutiae[i].angle);
  }
  EXPECT_NE(a.ridges, c.ridges);

  const ImpressionParams p = RandomImpression(7, 1, 3);
  const Impression first = MakeImpression(a, p), second = MakeImpression(b, p);
  EXPECT_EQ(first.image.pixels, second.image.pixels);
  EXPECT_EQ(first.mask, second.mask);
  // Changing only the last argument of RandomImpression must change the image.
  EXPECT_NE(MakeImpression(a, RandomImpression(7, 1, 4)).image.pixels, first.image.pixels);
}

TEST(Synthesis, RefusesImpossibleSizes) {
  // Options are width, height and dpi, as the size case names show; each call puts one of them out
  // of range.
  EXPECT_THROW(MakeFinger(1, {10, 300, 500}), std::invalid_argument);
  EXPECT_THROW(MakeFinger(1, {256, 300, 50}), std::invalid_argument);
  EXPECT_THROW(MakeFinger(1, {256, 99999, 500}), std::invalid_argument);
}

struct SizeCase {
  const char* name;
  FingerOptions options;
};
const SizeCase kSizes[] = {
    {"256 x 300 at 500 dpi", {256, 300, 500}},
    {"388 x 374 at 500 dpi", {388, 374, 500}},
    {"512 x 600 at 1000 dpi", {512, 600, 1000}},
};

// Ridge spacing along the middle row, from the number of ridges crossed.
double MeasuredPeriod(const Finger& f) {
  const int y = f.height / 2;
  int first = -1, last = -1, ridges = 0;
  // Counts rising crossings, where the ridge value goes from at most zero to above zero with both
  // pixels inside the mask. Crossings at x = 20, 29 and 38 give (38 − 20) / 2 = 9. Fewer than two
  // crossings give 0.
  for (int x = 1; x < f.width; ++x) {
    const size_t i = static_cast<size_t>(y) * f.width + x;
    if (!f.mask[i] || !f.mask[i - 1]) continue;
    if (f.ridges[i] > 0 && f.ridges[i - 1] <= 0) {
      if (first < 0) first = x;
      last = x;
      ++ridges;
    }
  }
  return ridges > 1 ? static_cast<double>(last - first) / (ridges - 1) : 0;
}

TEST(Synthesis, FingersLookLikeFingers) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.name);
    // At 1000 dpi the bounds double, so the period must lie between 16 and 20 px.
    const double scale = c.options.dpi / 500.0;
    std::vector<double> periods;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(seed);
      const Finger f = MakeFinger(FingerSeed(3, static_cast<int>(seed)), c.options);
      ASSERT_EQ(f.ridges.size(), static_cast<size_t>(c.options.width) * c.options.height);
      EXPECT_GE(f.period, 8 * scale);
      EXPECT_LE(f.period, 10 * scale);
      // Along a row the spacing is the period or longer, where ridges run obliquely.
      periods.push_back(MeasuredPeriod(f));
      size_t inside = 0;
      for (uint8_t m : f.mask) inside += m;
      // The mask must cover more than a third of the frame but never all of it.
      EXPECT_GT(inside, f.ridges.size() / 3);
      EXPECT_LT(inside, f.ridges.size());
      // The same area of skin at any resolution.
      EXPECT_GE(f.minutiae.size(), 15u);
      EXPECT_LE(f.minutiae.size(), 120u);
      for (const Minutia& m : f.minutiae) {
        EXPECT_TRUE(InsideMask(f.mask, f.width, f.height, m.x, m.y, f.period)) << m.x << "," << m.y;
        EXPECT_GE(m.angle, 0);
        EXPECT_LT(m.angle, 2 * 3.14159265358979);
        EXPECT_NE(m.kind, MinutiaKind::Other);
      }
    }
    std::sort(periods.begin(), periods.end());
    // The upper middle of the four sorted periods (index 2) is checked, so one row crossed
    // obliquely cannot fail the test on its own.
    EXPECT_GT(periods[periods.size() / 2], 7.5 * scale);
    EXPECT_LT(periods[periods.size() / 2], 18 * scale);
  }
}

TEST(Synthesis, EveryPatternHasItsSingularPoints) {
  std::set<Pattern> seen;
  for (int i = 1; i <= 60; ++i) {
    // Sixty seeds at a small frame, enough for at least four pattern classes to appear.
    const Finger f = MakeFinger(FingerSeed(11, i), {128, 150, 500});
    seen.insert(f.pattern);
    SCOPED_TRACE(PatternName(f.pattern));
    switch (f.pattern) {
      case Pattern::Arch:
        EXPECT_EQ(f.cores.size(), 0u);
        EXPECT_EQ(f.deltas.size(), 0u);
        break;
      case Pattern::Whorl:
        EXPECT_EQ(f.cores.size(), 2u);
        EXPECT_EQ(f.deltas.size(), 2u);
        break;
      case Pattern::LeftLoop:
      case Pattern::RightLoop:
        ASSERT_EQ(f.deltas.size(), 1u);
        // The delta lies on the side the loop does not open to.
        EXPECT_EQ(f.deltas[0].x > f.cores[0].x, f.pattern == Pattern::LeftLoop);
        // Loops go on to the shared check of one core and one delta.
        [[fallthrough]];
      default:
        EXPECT_EQ(f.cores.size(), 1u);
        EXPECT_EQ(f.deltas.size(), 1u);
        // Image y grows downward, so the delta must lie below the core.
        EXPECT_GT(f.deltas[0].y, f.cores[0].y);
    }
  }
  EXPECT_GE(seen.size(), 4u);
}

// Known answer (the same with and without optimisation): a change here changes
// every synthetic set made so far.
TEST(Synthesis, KnownPrint) {
  // The minutia count and the image hash pin the exact output for this seed.
  const Finger f = MakeFinger(FingerSeed(1, 1));
  const Impression i = MakeImpression(f, RandomImpression(1, 1, 1));
  EXPECT_EQ(f.minutiae.size(), 47u);
  EXPECT_EQ(Fnv(i.image.pixels.data(), i.image.pixels.size()), 0x842a3375ccea97baull);
}

}  // namespace
}  // namespace fpsynth
