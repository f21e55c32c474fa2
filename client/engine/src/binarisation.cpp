// Black-and-white ridge image: plain or density-adaptive thresholds against
// window means, the majority filter, and the ridge density of the print.
#include "geometry.h"
#include "stages.h"
#include "window_means.h"

namespace clientengine {
namespace {

constexpr int kWhite = 255;
// A 3 x 3 window of a binary image that is neither all black nor all white.
constexpr int kMixedLow = 9, kMixedHigh = 2286;

int Window3Sum(const Image& img, int x, int y) {
  int sum = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    const uint8_t* r = img.row(y + dy);
    sum += r[x - 1] + r[x] + r[x + 1];
  }
  return sum;
}

bool Mixed(const Image& img, int x, int y) {
  const int s = Window3Sum(img, x, y);
  return s >= kMixedLow && s <= kMixedHigh;
}

bool OnBorder(const Image& img, int x, int y) {
  return x == 0 || y == 0 || x == img.width - 1 || y == img.height - 1;
}

}  // namespace

void PlainBinarise(Image& w, int radius) {
  const Image src = w;
  WindowMeanRows mean(src, radius);
  for (int y = 0; y < w.height; ++y) {
    const uint8_t *m = mean.Row(y), *in = src.row(y);
    uint8_t* out = w.row(y);
    for (int x = 0; x < w.width; ++x) out[x] = in[x] >= m[x] ? kWhite : 0;
  }
}

void AdaptiveBinarise(Image& w, const Image& m, const EngineContext& c, Image& density, Image& ridgeMap) {
  const int width = w.width, height = w.height;
  // Two-scale threshold.
  Image threshold(width, height);
  {
    WindowMeanRows small(w, c.smallBinarisationRadius), large(w, c.largeBinarisationRadius);
    for (int y = 0; y < height; ++y) {
      const uint8_t *s = small.Row(y), *l = large.Row(y), *in = w.row(y);
      uint8_t* out = threshold.row(y);
      for (int x = 0; x < width; ++x) out[x] = in[x] >= (s[x] + l[x]) / 2 ? kWhite : 0;
    }
  }
  // Transition density over the print: transitions and print pixels of each
  // window counted together, the print count in the upper 32 bits.
  auto counts = [&](int x, int y) {
    const bool print = !IsBackground(m.at(x, y));
    const bool transition = print && !OnBorder(threshold, x, y) && Mixed(threshold, x, y);
    return int64_t(transition) | (int64_t(print) << 32);
  };
  Image raw(width, height);
  ForEachWindowSum<int64_t>(width, height, c.densityRadius, counts, [&](int x, int y, int64_t sum, int) {
    const int64_t transitions = sum & 0xFFFFFFFF, print = sum >> 32;
    const size_t i = size_t(y) * width + x;
    raw.pixels[i] =
        print ? uint8_t(transitions * 255 / print * OrientationFactor(OrientationOf(m.pixels[i])) / 100) : 0;
  });
  density = BoxMean(raw, c.densitySmoothingRadius);
  ridgeMap = density;
  BinariseByDensity(w, density, c, 0xFF);
}

void BinariseByDensity(Image& w, const Image& density, const EngineContext& c, uint8_t densityMask) {
  const Image src = w;
  WindowMeanRows small(src, c.smallBinarisationRadius), medium(src, c.mediumBinarisationRadius),
      large(src, c.largeBinarisationRadius);
  for (int y = 0; y < w.height; ++y) {
    const uint8_t *s = small.Row(y), *m = medium.Row(y), *l = large.Row(y), *in = src.row(y), *dens = density.row(y);
    uint8_t* out = w.row(y);
    for (int x = 0; x < w.width; ++x) {
      const int d = dens[x] & densityMask;
      const uint8_t mean = d >= c.smallRadiusDensityLimit ? s[x] : d >= c.mediumRadiusDensityLimit ? m[x] : l[x];
      out[x] = in[x] >= mean ? kWhite : 0;
    }
  }
}

void MajorityFilter(Image& w) {
  const Image src = w;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x)
      w.at(x, y) = OnBorder(w, x, y) || Window3Sum(src, x, y) >= 1152 ? kWhite : 0;
}

int RidgeDensity(const Image& binary, const Image& m) {
  int64_t print = 0, mixed = 0;
  for (int y = 1; y < binary.height - 1; ++y)
    for (int x = 1; x < binary.width - 1; ++x) {
      if (IsBackground(m.at(x, y))) continue;
      ++print;
      mixed += Mixed(binary, x, y);
    }
  return print ? int(mixed * 255 / print) : 0;
}

}  // namespace clientengine
