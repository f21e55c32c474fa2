// The fast forms of the stages must give exactly what the plain expressions
// give (over the whole range of sums an 8-bit image can produce where they
// depend on it), and the per-thread buffers must not leak between threads.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer_store.h"
#include "clientengine/engine.h"
#include "context.h"
#include "extraction.h"
#include "feature_set.h"
#include "four_direction.h"
#include "geometry.h"
#include "ridge_trace.h"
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
  // Coherence: means of sxx that make e (the mean over 36) just reach, or just
  // miss, the squared energy limits and the divisors of the quarters, with syy
  // and sxy near nothing (their floors 0) or small.
  for (int64_t e : {1, 2, 3, 4, 5, 255, 256, 1020, 1600, 2500, 4900, 6400, 16000}) {
    for (int64_t target : {e - 1, e, e + 1}) {
      if (target < 0) continue;
      // The smallest and largest sxx whose e equals the target.
      const int64_t lowest = std::max<int64_t>(0, (target * 72 * n - n + 1) / 2);
      const int64_t highest = ((target + 1) * 72 * n - n - 1) / 2;
      for (int64_t xx : {lowest, highest})
        for (int64_t yy : {int64_t(0), int64_t(1), n / 2, 36 * n - n / 2, 36 * n})
          for (int64_t xy : {int64_t(0), int64_t(1), int64_t(-1), -n, 36 * n, -36 * n - 1}) out.push_back({xx, yy, xy});
    }
  }
  return out;
}

TEST(ExactForms, WindowOrientationAndCoherenceEqualThePlainExpressions) {
  // Window sizes of the pixel radii 12, 18 and 20 and of 3 x 3 blocks.
  for (int64_t n : {625, 1369, 1681, 2304}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const std::vector<Window> sums = WindowSums(n, unsigned(n));
    for (int energy : {0, 40, 50, 70, 80}) {
      const WindowGradients g(n, energy);
      for (const Window& s : sums) {
        ASSERT_EQ(g.Orientation(s.sxx, s.syy, s.sxy), RidgeOrientation(s.sxx, s.syy, s.sxy, n))
            << s.sxx << " " << s.syy << " " << s.sxy;
        ASSERT_EQ(g.Coherence(s.sxx, s.syy, s.sxy), Coherence(s.sxx, s.syy, s.sxy, n, energy))
            << s.sxx << " " << s.syy << " " << s.sxy << " energy " << energy;
      }
    }
    // The row forms, on an odd count so that the last windows take the one-at-a-time path.
    std::vector<double> xx, yy, xy;
    for (const Window& s : sums) xx.push_back(double(s.sxx)), yy.push_back(double(s.syy)), xy.push_back(double(s.sxy));
    const int count = int(sums.size()) | 1;
    xx.resize(size_t(count)), yy.resize(size_t(count)), xy.resize(size_t(count));
    std::vector<int32_t> index(static_cast<size_t>(count));
    std::vector<uint8_t> out(size_t(count), 0x80), coherence(static_cast<size_t>(count));
    for (int energy : {0, 50, 70}) {
      const WindowGradients g(n, energy);
      g.Orientations(xx.data(), yy.data(), xy.data(), count, index.data(), out.data());
      g.Coherences(xx.data(), yy.data(), xy.data(), count, index.data(), coherence.data());
      for (int i = 0; i < count; ++i) {
        const Window s = i < int(sums.size()) ? sums[size_t(i)] : Window{0, 0, 0};
        ASSERT_EQ(out[size_t(i)], 0x80 | RidgeOrientation(s.sxx, s.syy, s.sxy, n)) << i;
        ASSERT_EQ(coherence[size_t(i)], Coherence(s.sxx, s.syy, s.sxy, n, energy))
            << s.sxx << " " << s.syy << " " << s.sxy << " energy " << energy;
      }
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

// The running window sums (eight or four at a time inside) of every width up
// to a few vector steps past the window and every radius up to the kernels'.
TEST(ExactForms, RowWindowSumsEqualThePlainSums) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int32_t> value(-2000000, 2000000);
  std::vector<int32_t> in(64), out(64);
  for (int w = 1; w <= 50; ++w)
    for (int r = 0; r <= 13; ++r) {
      for (int x = 0; x < w; ++x) in[size_t(x)] = value(random);
      RowWindowSums(in.data(), out.data(), w, r);
      for (int x = 0; x < w; ++x) {
        int32_t sum = 0;
        for (int k = std::max(0, x - r); k <= std::min(w - 1, x + r); ++k) sum += in[size_t(k)];
        ASSERT_EQ(out[size_t(x)], sum) << "width " << w << ", radius " << r << ", x " << x;
      }
    }
}

TEST(ExactForms, PixelOrientationEqualsThePlainWindowSums) {
  struct Case {
    const char* name;
    int width, height, radius;
  } cases[] = {
      {"wide", 61, 23, 4}, {"narrower than the window", 7, 40, 5}, {"one row", 30, 1, 2}, {"rows of several runs", 147, 8, 3}};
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

// The four-direction judgement as first written, with a floating-point rounding.
// Small windows keep their sums in 32 bits: on the sample prints at full size,
// and on stripes that give the largest gradients there are, up to the largest
// window that takes that path (29 x 29) and one beyond it.
TEST(ExactForms, PixelOrientationOfSmallWindowsEqualsTheDoubleSums) {
  std::vector<std::pair<std::string, Image>> images;
  for (int finger : {101, 105, 109}) {
    const std::string name = "DB1_B/" + std::to_string(finger) + "_1";
    const cv::Mat img = cv::imread(std::string(FP_SHARED_DATA) + "/fvc2002/" + name + ".tif", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(img.empty()) << "sample prints missing";
    Image n(img.cols, img.rows);
    std::copy(img.data, img.data + img.total(), n.pixels.begin());
    images.emplace_back(name, std::move(n));
  }
  Image stripes(90, 70);
  for (int y = 0; y < stripes.height; ++y)
    for (int x = 0; x < stripes.width; ++x) stripes.at(x, y) = (x / 2 + (y / 35) * (y / 2)) % 2 ? 255 : 0;
  images.emplace_back("stripes", std::move(stripes));
  for (const auto& [name, n] : images)
    for (int radius : {12, 14, 15}) {
      SCOPED_TRACE(name + " radius " + std::to_string(radius));
      Image m(n.width, n.height, 0), plainM(n.width, n.height, 0), coherence, plainCoherence;
      for (size_t i = 0; i < m.pixels.size(); i += 5) m.pixels[i] = plainM.pixels[i] = kBackground;
      PixelOrientation(n, radius, 70, m, &coherence);
      PixelOrientationPlain(n, radius, 70, plainM, &plainCoherence);
      ASSERT_EQ(m.pixels, plainM.pixels);
      ASSERT_EQ(coherence.pixels, plainCoherence.pixels);
    }
}

void PlainJudge(const int64_t sums[4], int64_t pixels, int energyLimit, int8_t& orientation, uint8_t& measure) {
  const int64_t v[4] = {sums[0], sums[1] * 71 / 100, sums[2], sums[3] * 71 / 100};
  int least = 0, greatest = 0;
  for (int d = 1; d < 4; ++d) {
    if (v[d] < v[least]) least = d;
    if (v[d] > v[greatest]) greatest = d;
  }
  orientation = -1, measure = 255;
  if (v[least] == v[greatest]) return;
  if (energyLimit > 0 && v[greatest] < int64_t(energyLimit) * pixels) return;
  measure = uint8_t(255 * v[least] / v[greatest]);
  const int64_t before = v[(least + 3) % 4], after = v[(least + 1) % 4];
  const int64_t curvature = before - 2 * v[least] + after;
  int offset = curvature > 0 ? int(std::lround(15.0 * double(before - after) / double(curvature))) : 0;
  offset = std::clamp(offset, -15, 15);
  orientation = int8_t(((least * 30 + offset) % 120 + 120) % 120);
}

TEST(ExactForms, FourDirectionJudgementEqualsThePlainRounding) {
  std::mt19937_64 rng(11);
  // Sums of windows up to 41 x 41 pixels (255 each), small sums with many ties,
  // and sums where the parabola's offset lies exactly half-way.
  for (int i = 0; i < 400000; ++i) {
    const int64_t top = i % 3 == 0 ? 41 * 41 * 255 : i % 3 == 1 ? 200 : 12;
    int64_t s[4];
    for (int64_t& v : s) v = int64_t(rng() % uint64_t(top + 1));
    for (int energy : {0, 19}) {
      int8_t o1, o2;
      uint8_t m1, m2;
      JudgeFourDirections(s, 625, energy, o1, m1);
      PlainJudge(s, 625, energy, o2, m2);
      ASSERT_EQ(o1, o2) << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
      ASSERT_EQ(m1, m2) << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
    }
  }
  // Half-way offsets: 15 (before - after) / curvature = k + 1/2 with the least
  // at direction 1 (710 = 1000 x 71 / 100) between directions 0 and 2.
  int halfWay = 0;
  for (int64_t curvature = 2; curvature < 600; ++curvature)
    for (int64_t k = -15; k < 15; ++k) {
      const int64_t twice = (2 * k + 1) * curvature;  // 30 (before - after)
      if (twice % 30 != 0) continue;
      const int64_t spread = twice / 30, least = 710;
      if ((curvature + 2 * least + spread) % 2 != 0) continue;
      const int64_t before = (curvature + 2 * least + spread) / 2, after = before - spread;
      if (before < least || after < least) continue;
      const int64_t s[4] = {before, 1000, after, 1000000};
      int8_t o1, o2;
      uint8_t m1, m2;
      JudgeFourDirections(s, 625, 0, o1, m1);
      PlainJudge(s, 625, 0, o2, m2);
      ASSERT_EQ(o1, o2) << curvature << " " << k;
      ASSERT_EQ(m1, m2);
      ++halfWay;
    }
  EXPECT_GT(halfWay, 100);
}

TEST(ExactForms, FourDirectionFieldEqualsThePlainWindowSums) {
  struct Case {
    const char* name;
    int width, height, radius, energy;
  } cases[] = {{"wide", 53, 21, 4, 0},
               {"energy limit", 40, 30, 3, 19},
               {"narrower than the window", 6, 25, 5, 0},
               {"rows of several runs", 150, 9, 3, 0}};
  constexpr int kStep[4][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Image img(k.width, k.height);
    unsigned seed = 5;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      img.pixels[i] = uint8_t((i % 7) * 30 + (seed >> 27));
    }
    const FourDirection f = FourDirectionField(img, k.radius, k.energy);
    for (int y = 0; y < k.height; ++y)
      for (int x = 0; x < k.width; ++x) {
        int64_t sums[4] = {0, 0, 0, 0}, pixels = 0;
        for (int yy = std::max(0, y - k.radius); yy <= std::min(k.height - 1, y + k.radius); ++yy)
          for (int xx = std::max(0, x - k.radius); xx <= std::min(k.width - 1, x + k.radius); ++xx) {
            ++pixels;
            for (int d = 0; d < 4; ++d)
              if (img.Inside(xx + kStep[d][0], yy + kStep[d][1]))
                sums[d] += std::abs(int(img.at(xx, yy)) - img.at(xx + kStep[d][0], yy + kStep[d][1]));
          }
        int8_t o;
        uint8_t m;
        PlainJudge(sums, pixels, k.energy, o, m);
        const size_t i = size_t(y) * k.width + x;
        ASSERT_EQ(f.orientation[i], o) << x << "," << y;
        ASSERT_EQ(f.measure[i], m) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

// Thinning pixel by pixel with the deletion table, as first written.
void PlainThin(Image& n, int iterations) {
  static const int kCodes[] = {7,   14,  15,  28,  30,  31,  56,  60,  62,  63,  67,  88,  97,  99,  112, 120, 124,
                               126, 131, 135, 143, 159, 191, 193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254};
  bool table[256] = {};
  for (int c : kCodes) table[c] = true;
  constexpr int kFirst[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};
  const int w = n.width, h = n.height;
  std::vector<bool> rowActive[2] = {std::vector<bool>(h, true), std::vector<bool>(h, true)};
  for (int it = 0; it < iterations; ++it) {
    bool deleted = false;
    for (int pass = 0; pass < 2; ++pass) {
      const int sign = pass == 0 ? 1 : -1;
      const Image src = n;
      for (int y = 1; y < h - 1; ++y) {
        if (!rowActive[pass][y]) continue;
        bool rowDeleted = false;
        for (int x = 1; x < w - 1; ++x) {
          if (src.at(x, y) != 0) continue;
          int code = 0;
          for (int b = 0; b < 8; ++b) code = (code << 1) | (src.at(x + sign * kFirst[b][0], y + sign * kFirst[b][1]) == 0);
          if (table[code]) n.at(x, y) = 255, rowDeleted = true;
        }
        if (!rowDeleted) rowActive[pass][y] = false;
        deleted |= rowDeleted;
      }
    }
    if (!deleted) break;
  }
}

TEST(ExactForms, ThinningEqualsThePixelByPixelTable) {
  // Blobs, lines and noise; widths across one and several 64-pixel words, and
  // grey values other than 0 and 255, which count as white and stay.
  for (int width : {3, 63, 64, 65, 130, 200}) {
    SCOPED_TRACE(width);
    Image n(width, 57, 255);
    unsigned seed = unsigned(width);
    for (int y = 0; y < n.height; ++y)
      for (int x = 0; x < width; ++x) {
        seed = seed * 1103515245u + 12345u;
        const bool ridge = ((x + 2 * y) / 5) % 3 == 0 || (x - 30) * (x - 30) + (y - 28) * (y - 28) < 90;
        n.at(x, y) = ridge ? ((seed >> 24) % 9 == 0 ? 255 : 0) : ((seed >> 24) % 23 == 0 ? 0 : (seed >> 24) % 31 == 0 ? 128 : 255);
      }
    for (int iterations : {1, 6, 20}) {
      Image fast = n, plain = n;
      Thin(fast, iterations);
      PlainThin(plain, iterations);
      ASSERT_EQ(fast.pixels, plain.pixels) << iterations;
    }
  }
}

TEST(ImageBuffers, ReusedBuffersAreFilledAfreshAndEachThreadKeepsItsOwn) {
  // Images end and begin in every thread at once; a buffer coming back from the
  // store must hold exactly what its new image was made with.
  auto work = [](uint8_t seed, bool* ok) {
    *ok = true;
    for (int round = 0; round < 200; ++round) {
      const int w = 64 + round % 3, h = 80;
      Image a(w, h, uint8_t(seed + round));
      Image b = a;
      Image c(w, h);
      b.at(3, 4) = uint8_t(seed ^ 0x5A);
      *ok &= c.pixels == std::vector<uint8_t>(size_t(w) * h, 0);
      *ok &= a.at(3, 4) == uint8_t(seed + round) && b.at(3, 4) == uint8_t(seed ^ 0x5A);
      Image moved = std::move(b);
      *ok &= moved.at(3, 4) == uint8_t(seed ^ 0x5A) && moved.width == w;
      c = a;
      *ok &= c.pixels == a.pixels;
    }
  };
  bool ok[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, uint8_t(40 * t), &ok[t]);
  for (auto& t : threads) t.join();
  for (bool o : ok) EXPECT_TRUE(o);
}

TEST(ImageBuffers, LargerBuffersReplaceSmallerOnesInAFullStore) {
  // After many small images the store is full of small buffers; a larger
  // image's buffer must still be kept for the next image of that size.
  std::thread([] {
    std::vector<std::vector<int32_t>> small;
    for (int i = 0; i < 40; ++i) small.push_back(TakeBuffer<int32_t>(2048 + i));
    for (auto& b : small) GiveBuffer(std::move(b));
    std::vector<int32_t> large = TakeBuffer<int32_t>(1 << 20);
    large[100] = 12345;  // a kept buffer comes back as it was left; a new one holds zeros
    GiveBuffer(std::move(large));
    std::vector<int32_t> again = TakeBuffer<int32_t>(1 << 20);
    ASSERT_EQ(again.size(), size_t(1) << 20);
    EXPECT_EQ(again[100], 12345);
  }).join();
}

TEST(ImageBuffers, ExtractionDoesNotDependOnWhatKeptBuffersHold) {
  // Images made without a fill take kept buffers as their last users left
  // them: an extraction after the store is stocked with patterned buffers must
  // give what one from fresh (zeroed) memory gives.
  const cv::Mat img = cv::imread(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/101_1.tif", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(img.empty()) << "sample prints missing";
  EngineContext c;
  BuildContext(c, 0, 256);
  auto extract = [&](std::vector<uint8_t>& image) {
    auto fs = std::make_unique<FeatureSet>();
    image.assign(img.data, img.data + img.total());
    const int rc = ExtractFeatures(img.cols, img.rows, image.data(), 500, *fs, c);
    std::vector<uint8_t> out(ENGINE_TEMPLATE_CAPACITY);
    out.resize(size_t(std::max(0, PackTemplate(*fs, out.data(), int(out.size())))));
    out.push_back(uint8_t(rc));
    return out;
  };
  for (uint8_t pattern : {0x00, 0xFF, 0xA5, 0x7F}) {
    std::vector<uint8_t> fresh, freshImage, stocked, stockedImage;
    std::thread([&] { fresh = extract(freshImage); }).join();
    std::thread([&] {
      std::vector<std::vector<uint8_t>> kept;
      for (int i = 0; i < 16; ++i) kept.push_back(TakeBuffer<uint8_t>(size_t(1) << 20));
      for (auto& b : kept) {
        std::fill(b.begin(), b.end(), pattern);
        GiveBuffer(std::move(b));
      }
      stocked = extract(stockedImage);
    }).join();
    EXPECT_EQ(stocked, fresh) << int(pattern);
    EXPECT_EQ(stockedImage, freshImage) << int(pattern);
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

TEST(ExactForms, ContrastStretchEqualsTheIntegerDivisionForEveryPixelMeanAndDeviation) {
  std::vector<uint8_t> w(256), mean(256), deviation(256), out(256);
  for (int v = 0; v < 256; ++v) w[size_t(v)] = uint8_t(v);
  for (int m = 0; m < 256; ++m)
    for (int d = 0; d < 256; ++d) {
      std::fill(mean.begin(), mean.end(), uint8_t(m));
      std::fill(deviation.begin(), deviation.end(), uint8_t(d));
      StretchContrast(w.data(), mean.data(), deviation.data(), out.data(), 256);
      const int lo = std::max(0, m - d), hi = std::min(255, m + d);
      for (int v = 0; v < 256; ++v) {
        const int expected = lo == hi ? v : v <= lo ? 0 : v >= hi ? 255 : (v - lo) * 255 / (hi - lo);
        ASSERT_EQ(out[size_t(v)], expected) << v << " " << m << " " << d;
      }
    }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

TEST(ExactForms, Smooth3x3EqualsTheIntegerMeanOfTheCutWindow) {
  for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {40, 33}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    for (int fill : {-1, 255}) {
      Image img(w, h);
      unsigned seed = unsigned(w * 31 + h);
      for (auto& p : img.pixels) p = fill >= 0 ? uint8_t(fill) : uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
      const Image src = img;
      Smooth3x3(img);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int sum = 0, count = 0;
          for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
            for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) sum += src.at(xx, yy), ++count;
          ASSERT_EQ(img.at(x, y), sum / count) << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

TEST(ExactForms, SegmentationEqualsThePlainWindowCount) {
  EngineContext c;
  BuildContext(c, 0, 256);
  for (bool alternative : {false, true}) {
    SCOPED_TRACE(alternative ? "four-direction measure" : "coherence");
    c.alternativePath = alternative;
    Image flow(90, 70);
    unsigned seed = 17;
    for (int y = 0; y < flow.height; ++y)
      for (int x = 0; x < flow.width; ++x) {
        seed = seed * 1103515245u + 12345u;
        flow.at(x, y) = uint8_t(std::min(255, x * 3 + int(seed >> 26)));
      }
    const Minutia singular[2] = {{5, 60, 1, 0, 0, 0, 0}, {80, 3, 2, 0, 0, 0, 0}};
    Image m(90, 70, 0x23), expected(90, 70, 0x23);
    for (size_t i = 0; i < m.pixels.size(); i += 5) m.pixels[i] = expected.pixels[i] = 0x80 | 0x11;
    const int quality = SegmentAndRate(flow, singular, 2, c, m);
    const int r = c.segmentationRadius, guard = c.singularGuardRadius * c.singularGuardRadius;
    int64_t sum = 0, print = 0;
    for (int y = 0; y < flow.height; ++y)
      for (int x = 0; x < flow.width; ++x) {
        int flowing = 0;
        for (int yy = std::max(0, y - r); yy <= std::min(flow.height - 1, y + r); ++yy)
          for (int xx = std::max(0, x - r); xx <= std::min(flow.width - 1, x + r); ++xx) {
            const int v = flow.at(xx, yy);
            flowing += alternative ? v < c.altSegmentationLimit : v > c.coherenceLimit;
          }
        bool isPrint = flowing > (2 * r + 1) * (2 * r + 1) / 2;
        for (const Minutia& s : singular) isPrint |= (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y) < guard;
        uint8_t& mask = expected.at(x, y);
        mask = uint8_t(isPrint ? mask & ~kBackground : mask | kBackground);
        if (isPrint) sum += flow.at(x, y), ++print;
      }
    EXPECT_EQ(m.pixels, expected.pixels);
    EXPECT_EQ(quality, print ? int(sum / print) : (alternative ? 255 : 0));
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

TEST(ExactForms, CrossingNumberOfEveryRingInsideAndOnTheBorder) {
  for (int code = 0; code < 256; ++code) {
    // The ring round (2, 2) of a 5 x 5 image and round the corner (0, 0) of a 3 x 3 one.
    Image inside(5, 5, 255), corner(3, 3, 255);
    int changes = 0, cornerChanges = 0;
    for (int i = 0; i < 8; ++i) {
      const bool black = code >> i & 1, before = code >> ((i + 7) % 8) & 1;
      if (black) inside.at(2 + kRing[i][0], 2 + kRing[i][1]) = 0;
      changes += black && !before;
      const int cx = kRing[i][0], cy = kRing[i][1], px = kRing[(i + 7) % 8][0], py = kRing[(i + 7) % 8][1];
      const bool in = cx >= 0 && cy >= 0, prevIn = px >= 0 && py >= 0;
      if (black && in) corner.at(cx, cy) = 0;
      cornerChanges += black && in && !(before && prevIn);
    }
    ASSERT_EQ(CrossingNumber(inside, 2, 2), changes) << code;
    ASSERT_EQ(CrossingNumber(corner, 0, 0), cornerChanges) << code;
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

// Per-thread working buffers: extractions running in several threads at once
// must give what each gives alone.
TEST(ExtractionThreads, ConcurrentExtractionsGiveTheSameFeaturesAsOneAtATime) {
  EngineContext c;
  BuildContext(c, 0, 256);
  struct Input {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
  };
  std::vector<Input> inputs;
  for (int finger : {101, 102, 103, 104})
    for (int impression : {1, 2}) {
      const cv::Mat img = cv::imread(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/" + std::to_string(finger) + "_" +
                                         std::to_string(impression) + ".tif",
                                     cv::IMREAD_GRAYSCALE);
      ASSERT_FALSE(img.empty()) << "sample prints missing";
      inputs.push_back({img.cols, img.rows, std::vector<uint8_t>(img.data, img.data + img.total())});
    }
  auto extract = [&](const Input& in, std::vector<uint8_t>& image) {
    auto fs = std::make_unique<FeatureSet>();
    image = in.pixels;
    const int rc = ExtractFeatures(in.width, in.height, image.data(), 500, *fs, c);
    std::vector<uint8_t> out(ENGINE_TEMPLATE_CAPACITY);
    const int size = PackTemplate(*fs, out.data(), int(out.size()));
    out.resize(size_t(std::max(0, size)));
    out.push_back(uint8_t(rc));
    return out;
  };
  std::vector<std::vector<uint8_t>> alone(inputs.size()), aloneImage(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) alone[i] = extract(inputs[i], aloneImage[i]);
  std::vector<std::vector<uint8_t>> together(inputs.size()), togetherImage(inputs.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes two prints.
      for (size_t i = t; i < inputs.size(); i += 4) together[i] = extract(inputs[i], togetherImage[i]);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(together[i], alone[i]) << i;
    EXPECT_EQ(togetherImage[i], aloneImage[i]) << i;
  }
}

}  // namespace
}  // namespace clientengine
