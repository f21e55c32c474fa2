// Window means, noise filter and contrast normalisation of the working image.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "stages.h"
#include "vector4.h"
#include "window_means.h"

namespace clientengine {

Image BoxMean(const Image& src, int radius) {
  Image out = Image::Unfilled(src.width, src.height);
  WindowMeanRows means(src, radius);
  for (int y = 0; y < src.height; ++y) std::copy_n(means.Row(y), src.width, out.row(y));
  return out;
}

// In place, a row at a time: the original of the row above is held aside, and
// the row below is still original when a row is worked out. The mean of the
// window cut at the border is sum x ceil(2^16 / count) / 2^16 rounded down:
// the multiplier exceeds 2^16 / count by under 1, so for sums up to 9 x 255 the
// product errs by under 2295 / 2^16, less than the gap of at least 1 / 9 between
// a quotient that is not whole and the next integer.
CLIENTENGINE_VECTOR_CLONES
void Smooth3x3(Image& img) {
  const int w = img.width, h = img.height;
  if (w == 0 || h == 0) return;
  thread_local std::vector<uint8_t> above, here;
  thread_local std::vector<uint16_t> column, sum;
  thread_local std::vector<uint32_t> multiplier;
  above.resize(size_t(w)), here.resize(size_t(w)), column.resize(size_t(w)), sum.resize(size_t(w));
  multiplier.resize(size_t(3) * w);
  for (int rows = 1; rows <= 3; ++rows)
    for (int x = 0; x < w; ++x) {
      const int count = rows * (std::min(w - 1, x + 1) - std::max(0, x - 1) + 1);
      multiplier[size_t(rows - 1) * w + x] = (65536 + count - 1) / count;
    }
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    std::copy_n(row, w, here.data());
    const uint8_t* __restrict mid = here.data();
    uint16_t* __restrict col = column.data();
    for (int x = 0; x < w; ++x) col[x] = mid[x];
    if (y > 0) {
      const uint8_t* __restrict up = above.data();
      for (int x = 0; x < w; ++x) col[x] = uint16_t(col[x] + up[x]);
    }
    if (y + 1 < h) {
      const uint8_t* __restrict down = img.row(y + 1);
      for (int x = 0; x < w; ++x) col[x] = uint16_t(col[x] + down[x]);
    }
    uint16_t* __restrict s = sum.data();
    s[0] = uint16_t(col[0] + (w > 1 ? col[1] : 0));
    for (int x = 1; x < w - 1; ++x) s[x] = uint16_t(col[x - 1] + col[x] + col[x + 1]);
    if (w > 1) s[w - 1] = uint16_t(col[w - 2] + col[w - 1]);
    const int rows = 1 + (y > 0) + (y + 1 < h);
    const uint32_t* __restrict m = multiplier.data() + size_t(rows - 1) * w;
    for (int x = 0; x < w; ++x) row[x] = uint8_t((uint32_t(s[x]) * m[x]) >> 16);
    std::swap(above, here);
  }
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

CLIENTENGINE_VECTOR_CLONES
void StretchContrast(const uint8_t* __restrict w, const uint8_t* __restrict localMean,
                     const uint8_t* __restrict deviation, uint8_t* __restrict out, int count) {
  for (int i = 0; i < count; ++i) {
    const int v = w[i], lo = std::max(0, localMean[i] - deviation[i]), hi = std::min(255, localMean[i] + deviation[i]);
    const int span = hi - lo;
    // (v - lo) x 255 / span, which falls below 0 for v <= lo and reaches 255 for
    // v >= hi; v itself for an empty span. Below 2^16 over at most 255, so the
    // correctly rounded float quotient truncates to the exact floor (a quotient
    // that is not whole lies at least 1 / 255 below the next integer, the
    // rounding error is below 2^-16). Without branches, so that the loop vectorises.
    const int empty = span == 0;
    const int num = (v - lo) * 255 + empty * (v - (v - lo) * 255), den = span + empty;
    const int q = int(float(num) / float(den));
    out[i] = uint8_t(q < 0 ? 0 : q > 255 ? 255 : q);
  }
}

CLIENTENGINE_VECTOR_CLONES
Image NormaliseContrast(const Image& w, const Image& localMean, int deviationRadius) {
  Image spread = Image::Unfilled(w.width, w.height);
  const uint8_t* __restrict a = w.pixels.data();
  const uint8_t* __restrict b = localMean.pixels.data();
  uint8_t* __restrict d = spread.pixels.data();
  for (size_t i = 0, count = w.pixels.size(); i < count; ++i) d[i] = uint8_t(std::abs(a[i] - b[i]));
  WindowMeanRows deviation(spread, deviationRadius);
  Image out = Image::Unfilled(w.width, w.height);
  for (int y = 0; y < w.height; ++y) StretchContrast(w.row(y), localMean.row(y), deviation.Row(y), out.row(y), w.width);
  return out;
}

}  // namespace clientengine
