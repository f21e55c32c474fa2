// Bringing the caller's image to the working resolution, the crop box of the
// print, and the fill of the white background beside the print.
#include <algorithm>

#include "stages.h"

namespace clientengine {
namespace {

// Source position of a working row or column in hundredths: the two source
// indices and their weights (summing to 100).
struct Tap2 {
  // These are weights in hundredths. lo and hi coincide at the last source index.
  int lo, hi, wlo, whi;
};

// For example, src 500, dst 400 and i 3 give pos 375, so taps 3 and 4 are weighted 25 and 75. When
// scaling, a position exactly on a source index is split 50/50 with the next one, so i 4 gives
// taps 5 and 6.
Tap2 SourceTap(int i, int src, int dst) {
  const int64_t pos = int64_t(i) * src * 100 / dst;
  const int whole = int(pos / 100), frac = int(pos % 100);
  Tap2 t{whole, std::min(whole + 1, src - 1), 100 - frac, frac};
  if (frac == 0 && src != dst) t.wlo = t.whi = 50;
  return t;
}

}  // namespace

Image ResampleToWorking(const uint8_t* pixels, int width, int height, int ww, int wh) {
  Image out(ww, wh);
  if (ww == width && wh == height) {
    std::copy(pixels, pixels + size_t(width) * height, out.pixels.begin());
    return out;
  }
  // Exact halving takes the mean of each 2 x 2 block, rounded to nearest by the +2.
  if (ww * 2 == width && wh * 2 == height) {
    for (int y = 0; y < wh; ++y)
      for (int x = 0; x < ww; ++x) {
        const uint8_t* a = pixels + size_t(2 * y) * width + 2 * x;
        out.at(x, y) = uint8_t((a[0] + a[1] + a[width] + a[width + 1] + 2) / 4);
      }
    return out;
  }
  // The column taps are computed once and the row taps once per row. The products of two hundredth
  // weights sum to 10000, so adding 5000 before the division rounds.
  std::vector<Tap2> cols(ww);
  for (int x = 0; x < ww; ++x) cols[x] = SourceTap(x, width, ww);
  for (int y = 0; y < wh; ++y) {
    const Tap2 r = SourceTap(y, height, wh);
    const uint8_t* up = pixels + size_t(r.lo) * width;
    const uint8_t* down = pixels + size_t(r.hi) * width;
    for (int x = 0; x < ww; ++x) {
      const Tap2& c = cols[x];
      const int sum = (up[c.lo] * c.wlo + up[c.hi] * c.whi) * r.wlo + (down[c.lo] * c.wlo + down[c.hi] * c.whi) * r.whi;
      out.at(x, y) = uint8_t((sum + 5000) / 10000);
    }
  }
  return out;
}

// Each column and row gets its mean darkness (255 less the pixel) in hundredths, compared against
// `darkness`.
Box FindCropBox(const Image& w, int m, int darkness) {
  std::vector<int> cols(w.width, 0), rows(w.height, 0);
  {
    std::vector<int64_t> colSum(w.width, 0), rowSum(w.height, 0);
    for (int y = 0; y < w.height; ++y)
      for (int x = 0; x < w.width; ++x) {
        const int dark = 255 - w.at(x, y);
        colSum[x] += dark, rowSum[y] += dark;
      }
    for (int x = 0; x < w.width; ++x) cols[x] = int(colSum[x] * 100 / w.height);
    for (int y = 0; y < w.height; ++y) rows[y] = int(rowSum[y] * 100 / w.width);
  }
  auto axis = [&](const std::vector<int>& dark, int size, int& start, int& length) {
    int first = 0;
    while (first < size && dark[first] < darkness) ++first;
    if (first == size) first = 0;
    if (size - first < m) first = size - m;
    first = std::max(0, first / 16 * 16);
    int last = size - 1;
    while (last > first && dark[last] < darkness) --last;
    int len = std::max(last - first + 1, m);
    len = std::min((len + 15) / 16 * 16, size - first);
    start = first, length = len;
  };
  Box b;
  axis(cols, w.width, b.left, b.width);
  axis(rows, w.height, b.top, b.height);
  return b;
}

void FillBackground(Image& w, const EngineContext& c) {
  const int width = w.width;
  std::vector<int> left, right;
  // Edges of each row at the largest drop from the white background.
  for (int y = 0; y < w.height; ++y) {
    const uint8_t* p = w.row(y);
    int bestL = -1, dropL = 0, bestR = -1, dropR = 0;
    // The scan stays inside the white run from the border. bestL is the last pixel before its
    // steepest fall, and bestR is found the same way from the right.
    for (int x = 0; x + 1 < width && p[x] >= c.fillWhiteLevel; ++x)
      if (p[x] - p[x + 1] > dropL) dropL = p[x] - p[x + 1], bestL = x;
    for (int x = width - 1; x > 0 && p[x] >= c.fillWhiteLevel; --x)
      if (p[x] - p[x - 1] > dropR) dropR = p[x] - p[x - 1], bestR = x;
    // The first row lacking either edge, or whose edges cross, ends the search, so only the rows
    // above it are filled.
    if (bestL < 0 || bestR < 0 || bestR <= bestL) break;
    left.push_back(bestL), right.push_back(bestR);
  }
  const int rows = int(left.size());
  auto percentile = [&](int y, bool isLeft) {
    std::vector<uint8_t> values;
    for (int k = std::max(0, y - c.fillRowWindow); k <= std::min(rows - 1, y + c.fillRowWindow); ++k)
      values.push_back(isLeft ? w.at(std::min(width - 1, left[k] + 1), k) : w.at(std::max(0, right[k] - 1), k));
    std::sort(values.begin(), values.end());
    // The index is rounded: 7 values at 50 give index 3. Row y itself is always in the window, so
    // the values are never empty.
    return values[(c.fillPercentile * (int(values.size()) - 1) + 50) / 100];
  };
  // Every edge value is computed before any is written, so a write cannot shift another row's
  // percentile.
  std::vector<uint8_t> edgeL(rows), edgeR(rows);
  for (int y = 0; y < rows; ++y) edgeL[y] = percentile(y, true), edgeR[y] = percentile(y, false);
  for (int y = 0; y < rows; ++y) w.at(left[y], y) = edgeL[y], w.at(right[y], y) = edgeR[y];
  // Outwards one column at a time: the mean of the neighbouring rows one column further in.
  for (int side = 0; side < 2; ++side)
    for (int d = 1;; ++d) {
      bool changed = false;
      // Values are staged here and written after the pass, so every row in a step reads the pixels
      // as they were before it.
      std::vector<uint8_t> next(rows);
      std::vector<bool> reach(rows, false);
      for (int y = 0; y < rows; ++y) {
        const int x = side == 0 ? left[y] - d : right[y] + d;
        if (x < 0 || x >= width) continue;
        int sum = 0, n = 0;
        for (int k = std::max(0, y - c.fillSmoothingRows); k <= std::min(rows - 1, y + c.fillSmoothingRows); ++k) {
          const int xi = side == 0 ? left[k] - d + 1 : right[k] + d - 1;
          if (xi >= 0 && xi < width) sum += w.at(xi, k), ++n;
        }
        const int inner = side == 0 ? x + 1 : x - 1;
        next[y] = n ? uint8_t(sum / n) : w.at(inner, y);
        reach[y] = true;
      }
      for (int y = 0; y < rows; ++y)
        if (reach[y]) {
          const int x = side == 0 ? left[y] - d : right[y] + d;
          changed |= w.at(x, y) != next[y];
          w.at(x, y) = next[y];
        }
      // A side stops once a step changes nothing, which also happens when every row has left the
      // image.
      if (!changed) break;
    }
}

}  // namespace clientengine
