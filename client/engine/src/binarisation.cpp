// Black-and-white ridge image: plain or density-adaptive thresholds against
// window means, the majority filter, and the ridge density of the print.
#include "geometry.h"
#include "stages.h"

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
  const Image mean = BoxMean(w, radius);
  for (size_t i = 0; i < w.pixels.size(); ++i) w.pixels[i] = w.pixels[i] >= mean.pixels[i] ? kWhite : 0;
}

void AdaptiveBinarise(Image& w, const Image& m, const EngineContext& c, Image& density, Image& ridgeMap) {
  const int width = w.width, height = w.height;
  // Two-scale threshold.
  Image threshold(width, height);
  {
    const Image small = BoxMean(w, c.smallBinarisationRadius), large = BoxMean(w, c.largeBinarisationRadius);
    for (size_t i = 0; i < w.pixels.size(); ++i)
      threshold.pixels[i] = w.pixels[i] >= (small.pixels[i] + large.pixels[i]) / 2 ? kWhite : 0;
  }
  // Transition density over the print.
  auto transition = [&](int x, int y) {
    return int32_t(!OnBorder(threshold, x, y) && !IsBackground(m.at(x, y)) && Mixed(threshold, x, y));
  };
  std::vector<int32_t> transitions(w.pixels.size());
  ForEachWindowSum<int32_t>(width, height, c.densityRadius, transition,
                            [&](int x, int y, int32_t s, int) { transitions[size_t(y) * width + x] = s; });
  Image raw(width, height);
  ForEachWindowSum<int32_t>(
      width, height, c.densityRadius, [&](int x, int y) { return int32_t(!IsBackground(m.at(x, y))); },
      [&](int x, int y, int32_t print, int) {
        const size_t i = size_t(y) * width + x;
        raw.pixels[i] =
            print ? uint8_t(transitions[i] * 255 / print * OrientationFactor(OrientationOf(m.pixels[i])) / 100) : 0;
      });
  density = BoxMean(raw, c.densitySmoothingRadius);
  ridgeMap = density;
  BinariseByDensity(w, density, c, 0xFF);
}

void BinariseByDensity(Image& w, const Image& density, const EngineContext& c, uint8_t densityMask) {
  const Image small = BoxMean(w, c.smallBinarisationRadius);
  const Image medium = BoxMean(w, c.mediumBinarisationRadius);
  const Image large = BoxMean(w, c.largeBinarisationRadius);
  for (size_t i = 0; i < w.pixels.size(); ++i) {
    const int d = density.pixels[i] & densityMask;
    const uint8_t mean = d >= c.smallRadiusDensityLimit    ? small.pixels[i]
                         : d >= c.mediumRadiusDensityLimit ? medium.pixels[i]
                                                           : large.pixels[i];
    w.pixels[i] = w.pixels[i] >= mean ? kWhite : 0;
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
