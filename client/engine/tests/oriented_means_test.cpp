// The fast divisions and the oriented means of the ridge smoothing against
// their plain definitions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line_kernel.h"
#include "oriented_means.h"
#include "reciprocal.h"

namespace clientengine {
namespace {

TEST(Reciprocal, QuotientsAreExactAtEveryStepOfTheMeansRange) {
  // The quotient is monotone in n, so agreeing on both sides of every step
  // q x d agrees on the whole range 0 .. 255 x d that a mean of 8-bit pixels uses.
  std::vector<uint32_t> divisors;
  for (uint32_t d = 2; d <= 257 * 257; ++d) divisors.push_back(d);
  for (uint32_t d : {1u << 17, (1u << 17) + 1, 2048u * 2048u - 1, 2048u * 2048u, 8388607u}) divisors.push_back(d);
  uint32_t failures = 0, first = 0;
  for (uint32_t d : divisors) {
    const Reciprocal r = Reciprocal::Of(d);
    bool exact = r.Divide(0) == 0 && r.Divide(255 * d + d - 1) == 255;
    for (uint32_t q = 1; q <= 255; ++q) exact &= r.Divide(q * d - 1) == q - 1 && r.Divide(q * d) == q;
    if (!exact && !failures++) first = d;
  }
  EXPECT_EQ(failures, 0u) << "first inexact divisor " << first;
  // Far beyond the means range: exact up to 2^31.
  const Reciprocal seven = Reciprocal::Of(7), big = Reciprocal::Of((1u << 31) - 1);
  EXPECT_EQ(seven.Divide((1u << 31) - 1), ((1u << 31) - 1) / 7);
  EXPECT_EQ(big.Divide((1u << 31) - 2), 0u);
  EXPECT_EQ(big.Divide((1u << 31) - 1), 1u);
}

TEST(Reciprocal, LineAndBoxMeansMatchTheirDivisionsForEverySum) {
  uint32_t lineFailures = 0, boxFailures = 0;
  for (uint32_t sum = 0; sum <= 255u * kKernelSum; ++sum)
    lineFailures += kLineMeanDivisor.Divide(sum + kLineMeanBias) != (sum + kKernelSum / 2) / kKernelSum;
  for (uint32_t sum = 0; sum <= 9 * 255; ++sum) boxFailures += kBoxMeanDivisor.Divide(sum) != sum / 9;
  EXPECT_EQ(lineFailures, 0u);
  EXPECT_EQ(boxFailures, 0u);
}

TEST(LineKernels, WeightsSumToTheKernelSumAndFitSixteenBits) {
  for (int o = 0; o < 120; ++o) {
    SCOPED_TRACE(o);
    const LineKernel& k = KernelFor(o);
    int sum = k.centre;
    ASSERT_GT(k.centre, 0);
    ASSERT_LT(k.centre, 32768);
    for (int t = 0; t < k.taps; ++t) {
      ASSERT_GT(k.weight[t], 0);
      ASSERT_LT(k.weight[t], 32768);
      ASSERT_LE(std::abs(k.dx[t]), kKernelReach);
      ASSERT_LE(std::abs(k.dy[t]), kKernelReach);
      sum += 2 * k.weight[t];
    }
    EXPECT_EQ(sum, kKernelSum);
  }
}

// The oriented mean at one pixel by its definition: the taps inside the image,
// weighted, over the sum of their weights; the 3 x 3 mean of the pixels inside.
uint8_t PlainOrientedMean(const Image& src, int x, int y, int orientation) {
  int64_t sum = 0, weights = 0;
  auto add = [&](int xx, int yy, int weight) {
    if (src.Inside(xx, yy)) sum += int64_t(weight) * src.at(xx, yy), weights += weight;
  };
  if (orientation < 0) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) add(x + dx, y + dy, 1);
    return uint8_t(sum / weights);
  }
  const LineKernel& k = KernelFor(orientation);
  add(x, y, k.centre);
  for (int t = 0; t < k.taps; ++t) add(x + k.dx[t], y + k.dy[t], k.weight[t]), add(x - k.dx[t], y - k.dy[t], k.weight[t]);
  return uint8_t((sum + weights / 2) / weights);
}

struct Field {
  Image image;
  std::vector<int> orientation;
  std::vector<bool> want;
};

// How the orientations of a random field are laid out.
enum class Layout {
  kRuns,       // runs of random length (as along real ridges), some unoriented
  kScattered,  // a new random orientation at every pixel
  // Each row turns steadily (up or down, through 119 to 0 and back) by 4 to 32
  // steps every 16 pixels, so that sixteen neighbours have up to 8, 9, 16, 17
  // or more consecutive orientations; some pixels unoriented.
  kTurning,
};

// Random pixels with orientations laid out as given; some pixels left out.
Field RandomField(int w, int h, unsigned seed, Layout layout) {
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  Field f{Image(w, h), std::vector<int>(size_t(w) * h), std::vector<bool>(size_t(w) * h)};
  static constexpr int kTurns[] = {4, 8, 9, 16, 17, 20, 32};
  int o = 0, run = 0;
  for (size_t i = 0; i < f.orientation.size(); ++i) {
    f.image.pixels[i] = uint8_t(next() % 7 == 0 ? (next() % 2) * 255 : next() % 256);
    if (layout == Layout::kTurning) {
      const int x = int(i % w), y = int(i / w), turn = kTurns[y % 7] * x / 16;
      o = next() % 10 == 0 ? -1 : (1200 + 37 * y + (y % 2 ? turn : -turn)) % 120;
    } else if (layout == Layout::kScattered || run-- <= 0) {
      o = int(next() % 130) - 10, run = int(next() % 12);
    }
    f.orientation[i] = o < 0 ? -1 : o;
    f.want[i] = next() % 8 != 0;
  }
  return f;
}

TEST(OrientedMeans, EqualThePlainMeanOfEveryPixelInsideAndOnTheBorder) {
  struct Case {
    const char* name;
    int w, h;
    Layout layout;
  };
  using enum Layout;
  const Case cases[] = {{"one pixel", 1, 1, kRuns},
                        {"narrow column", 3, 40, kRuns},
                        {"thin row", 45, 2, kScattered},
                        {"under two reaches", 11, 12, kScattered},
                        {"odd sizes", 37, 29, kRuns},
                        {"print-like", 131, 67, kRuns},
                        {"scattered", 64, 50, kScattered},
                        {"two wide chunks and a bit", 35, 21, kRuns},
                        {"wide chunks exactly", 48, 23, kScattered},
                        {"turning orientations", 96, 30, kTurning},
                        {"turning, odd sizes", 53, 31, kTurning},
                        {"turning, tiny", 17, 14, kTurning}};
  unsigned seed = 7;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Field f = RandomField(k.w, k.h, seed += 101, k.layout);
    auto orientation = [&](size_t i) { return f.orientation[i]; };
    auto want = [&](size_t i) { return bool(f.want[i]); };
    Image expected = f.image;
    for (int y = 0; y < k.h; ++y)
      for (int x = 0; x < k.w; ++x) {
        const size_t i = size_t(y) * k.w + x;
        if (f.want[i]) expected.pixels[i] = PlainOrientedMean(f.image, x, y, f.orientation[i]);
      }
    const bool anyChange = expected.pixels != f.image.pixels;

    Image apart = f.image;
    EXPECT_EQ(OrientedMeans(f.image, apart, orientation, want), anyChange);
    EXPECT_EQ(apart.pixels, expected.pixels);

    Image inPlace = f.image;
    EXPECT_EQ(OrientedMeans(inPlace, inPlace, orientation, want), anyChange);
    EXPECT_EQ(inPlace.pixels, expected.pixels);

    // Every code the processor supports gives the same, the plain C++ rows too.
    using Code = OrientedMeanRows::Code;
    for (Code code : {Code::kPortable, Code::kSse2, Code::kAvx2}) {
      SCOPED_TRACE(int(code));
      if (!OrientedMeanRows::Supports(code)) continue;
      OrientedMeanRows rows(f.image);
      Image computed = f.image;
      bool changed = false;
      for (int y = 0; y < k.h; ++y) {
        for (int x = 0; x < k.w; ++x) {
          const size_t i = size_t(y) * k.w + x;
          rows.Kernels()[x] = !f.want[i] ? kKeepPixel : f.orientation[i] < 0 ? kBoxKernel : uint8_t(f.orientation[i]);
        }
        changed |= rows.RowWith(code, y, computed.row(y));
      }
      EXPECT_EQ(changed, anyChange);
      EXPECT_EQ(computed.pixels, expected.pixels);
    }
  }
}

TEST(OrientedMeans, UnchangedImageIsReportedAsUnchanged) {
  const Image flat(40, 30, 77);
  Image out = flat;
  EXPECT_FALSE(OrientedMeans(flat, out, [](size_t i) { return int(i % 121) - 1; }, [](size_t) { return true; }));
  EXPECT_EQ(out.pixels, flat.pixels);
  Image none = flat;
  none.at(20, 15) = 200;
  EXPECT_FALSE(OrientedMeans(none, none, [](size_t) { return 5; }, [](size_t) { return false; }));
  EXPECT_EQ(none.at(20, 15), 200);
}

}  // namespace
}  // namespace clientengine
