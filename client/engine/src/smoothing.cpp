// Window means, noise filter and contrast normalisation of the working image.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "stages.h"
#include "window_means.h"

namespace clientengine {

Image BoxMean(const Image& src, int radius) {
  Image out(src.width, src.height);
  WindowMeanRows means(src, radius);
  for (int y = 0; y < src.height; ++y) std::copy_n(means.Row(y), src.width, out.row(y));
  return out;
}

// In place: a row of means is written back once no later window reads the
// row's original pixels, so only a few rows are held aside.
void Smooth3x3(Image& img) {
  constexpr int kRadius = 1, kHeld = kRadius + 2;
  const int w = img.width, h = img.height;
  WindowMeanRows means(img, kRadius);
  std::vector<uint8_t> held(size_t(kHeld) * w);
  auto heldRow = [&](int y) { return held.data() + size_t(y % kHeld) * w; };
  for (int y = 0; y < h; ++y) {
    std::copy_n(means.Row(y), w, heldRow(y));
    const int done = y - kRadius - 1;
    if (done >= 0) std::copy_n(heldRow(done), w, img.row(done));
  }
  for (int y = std::max(0, h - kRadius - 1); y < h; ++y) std::copy_n(heldRow(y), w, img.row(y));
}

void NoiseFilter(Image& w) {
  const Image mean = BoxMean(w, 1);
  // 3 x 3 standard deviation of the interior pixels (0 on the border).
  std::vector<int> deviation(w.pixels.size(), 0);
  int64_t total = 0, interior = 0;
  for (int y = 1; y < w.height - 1; ++y)
    for (int x = 1; x < w.width - 1; ++x) {
      double sum = 0, squares = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const double v = w.at(x + dx, y + dy);
          sum += v, squares += v * v;
        }
      const double mu = sum / 9;
      const int s = int(std::sqrt(std::max(0.0, squares / 9 - mu * mu)));
      deviation[size_t(y) * w.width + x] = s;
      total += s, ++interior;
    }
  const int meanDeviation = interior ? int(total / interior) : 0;
  for (size_t i = 0; i < w.pixels.size(); ++i) {
    int t = std::max(deviation[i], meanDeviation);
    if (t == 0) t = 1;
    const int v = mean.pixels[i] + (int(w.pixels[i]) - mean.pixels[i]) * (t - meanDeviation) / t;
    w.pixels[i] = uint8_t(std::clamp(v, 0, 255));
  }
}

Image NormaliseContrast(const Image& w, const Image& localMean, int deviationRadius) {
  Image spread(w.width, w.height);
  for (size_t i = 0; i < w.pixels.size(); ++i) spread.pixels[i] = uint8_t(std::abs(w.pixels[i] - localMean.pixels[i]));
  const Image d = BoxMean(spread, deviationRadius);
  Image out(w.width, w.height);
  for (size_t i = 0; i < w.pixels.size(); ++i) {
    const int lo = std::max(0, localMean.pixels[i] - d.pixels[i]);
    const int hi = std::min(255, localMean.pixels[i] + d.pixels[i]);
    const int v = w.pixels[i];
    if (lo == hi) out.pixels[i] = uint8_t(v);
    else if (v <= lo) out.pixels[i] = 0;
    else if (v >= hi) out.pixels[i] = 255;
    else out.pixels[i] = uint8_t((v - lo) * 255 / (hi - lo));
  }
  return out;
}

}  // namespace clientengine
