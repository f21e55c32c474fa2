// The fast forms of the per-pixel estimates must give exactly what the plain
// expressions give, over the whole range of sums an 8-bit image can produce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry.h"
#include "stages.h"

namespace clientengine {
namespace {

// Largest gradient product of an 8-bit image (|gx|, |gy| up to 1530).
constexpr int64_t kMaxProduct = 1530 * 1530;

struct Window {
  int64_t sxx, syy, sxy;
};

// Random window sums of n pixels: spread over the whole range, concentrated on
// small means, and placed on the rounding boundaries of the means.
std::vector<Window> WindowSums(int64_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Window> out;
  const int64_t top = n * kMaxProduct;
  auto bounded = [&](int64_t hi) { return hi <= 0 ? 0 : int64_t(rng() % uint64_t(hi + 1)); };
  auto paired = [&](int64_t xx, int64_t yy) {
    // |sxy| is at most sqrt(sxx syy); both signs.
    const int64_t limit = int64_t(std::sqrt(double(xx) * double(yy)));
    const int64_t v = bounded(limit);
    return rng() & 1 ? v : -v;
  };
  for (int i = 0; i < 200000; ++i) {
    const int64_t scale = i % 4 == 0 ? top : i % 4 == 1 ? n * 4000 : i % 4 == 2 ? n * 200 : n * 60;
    const int64_t xx = bounded(scale), yy = bounded(scale);
    out.push_back({xx, yy, paired(xx, yy)});
  }
  // Means a = |sxx - syy| / n and b = 2 |sxy| / n exactly on, and one off, their
  // rounding boundaries (k + 1/2) n, around the 49 / 50 scaling edge and beyond.
  for (int64_t k : {0, 1, 2, 24, 48, 49, 50, 51, 99, 100, 1000, 123457}) {
    for (int64_t off : {-1, 0, 1}) {
      const int64_t diff = k * n + n / 2 + off;
      for (int64_t b : {0, 1, 49, 50, 51, 97, 98, 99}) {
        const int64_t twoXy = b * n + n / 2 + off;
        for (int sign : {-1, 1}) {
          const int64_t xy = sign * std::max<int64_t>(0, twoXy / 2);
          const int64_t yy = bounded(n * 1000) + std::abs(xy);
          out.push_back({yy + diff, yy, xy});
          out.push_back({yy, yy + diff, xy});
        }
      }
    }
  }
  return out;
}

TEST(ExactForms, WindowOrientationAndCoherenceEqualThePlainExpressions) {
  // Window sizes of the pixel radii 12, 18 and 20 and of 3 x 3 blocks.
  for (int64_t n : {625, 1369, 1681, 2304}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const std::vector<Window> sums = WindowSums(n, unsigned(n));
    for (int energy : {0, 40, 70, 80}) {
      const WindowGradients g(n, energy);
      for (const Window& s : sums) {
        ASSERT_EQ(g.Orientation(s.sxx, s.syy, s.sxy), RidgeOrientation(s.sxx, s.syy, s.sxy, n))
            << s.sxx << " " << s.syy << " " << s.sxy;
        ASSERT_EQ(g.Coherence(s.sxx, s.syy, s.sxy), Coherence(s.sxx, s.syy, s.sxy, n, energy))
            << s.sxx << " " << s.syy << " " << s.sxy << " energy " << energy;
      }
    }
    // The row form, on an odd count so that the last window takes the one-at-a-time path.
    const WindowGradients g(n, 0);
    std::vector<double> xx, yy, xy;
    for (const Window& s : sums) xx.push_back(double(s.sxx)), yy.push_back(double(s.syy)), xy.push_back(double(s.sxy));
    const int count = int(sums.size()) | 1;
    xx.resize(size_t(count)), yy.resize(size_t(count)), xy.resize(size_t(count));
    std::vector<int32_t> index(static_cast<size_t>(count));
    std::vector<uint8_t> out(size_t(count), 0x80);
    g.Orientations(xx.data(), yy.data(), xy.data(), count, index.data(), out.data());
    for (int i = 0; i < count; ++i) {
      const Window s = i < int(sums.size()) ? sums[size_t(i)] : Window{0, 0, 0};
      ASSERT_EQ(out[size_t(i)], 0x80 | RidgeOrientation(s.sxx, s.syy, s.sxy, n)) << i;
    }
  }
}

// The window sums the per-pixel field feeds the estimates, from scratch.
void PlainPixelOrientation(const Image& n, int r, int energy, Image& m, Image& coherence) {
  const int w = n.width, h = n.height;
  std::vector<int64_t> xx(n.pixels.size(), 0), yy(n.pixels.size(), 0), xy(n.pixels.size(), 0);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      auto p = [&](int dx, int dy) { return int(n.at(x + dx, y + dy)); };
      const int gx = 4 * (p(1, 0) - p(-1, 0)) + (p(1, -1) - p(-1, -1)) + (p(1, 1) - p(-1, 1));
      const int gy = 4 * (p(0, 1) - p(0, -1)) + (p(1, 1) - p(1, -1)) + (p(-1, 1) - p(-1, -1));
      const size_t i = size_t(y) * w + x;
      xx[i] = gx * gx, yy[i] = gy * gy, xy[i] = gx * gy;
    }
  coherence = Image(w, h);
  const int64_t pixels = int64_t(2 * r + 1) * (2 * r + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int64_t a = 0, b = 0, c = 0;
      for (int yy2 = std::max(0, y - r); yy2 <= std::min(h - 1, y + r); ++yy2)
        for (int xx2 = std::max(0, x - r); xx2 <= std::min(w - 1, x + r); ++xx2) {
          const size_t i = size_t(yy2) * w + xx2;
          a += xx[i], b += yy[i], c += xy[i];
        }
      m.at(x, y) = uint8_t((m.at(x, y) & kBackground) | RidgeOrientation(a, b, c, pixels));
      coherence.at(x, y) = uint8_t(Coherence(a, b, c, pixels, energy));
    }
}

TEST(ExactForms, PixelOrientationEqualsThePlainWindowSums) {
  struct Case {
    const char* name;
    int width, height, radius;
  } cases[] = {{"wide", 61, 23, 4}, {"narrower than the window", 7, 40, 5}, {"one row", 30, 1, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Image n(k.width, k.height);
    unsigned seed = 7;
    for (size_t i = 0; i < n.pixels.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      // Stripes with noise and a few saturated pixels.
      n.pixels[i] = i % 17 == 0 ? 255 : uint8_t((i % 9) * 25 + (seed >> 28));
    }
    Image m(k.width, k.height, 0), expectedM(k.width, k.height, 0), coherence, expected;
    for (size_t i = 0; i < m.pixels.size(); i += 3) m.pixels[i] = expectedM.pixels[i] = kBackground;
    PixelOrientation(n, k.radius, 20, m, &coherence);
    PlainPixelOrientation(n, k.radius, 20, expectedM, expected);
    EXPECT_EQ(m.pixels, expectedM.pixels);
    EXPECT_EQ(coherence.pixels, expected.pixels);
  }
}

}  // namespace
}  // namespace clientengine
