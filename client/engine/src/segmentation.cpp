// Print and background: a pixel is print when most of its window is coherent
// or when it lies near a singular point; the quality is the mean coherence of the print.
// On the alternative path the flow image holds the four-direction measure: a pixel
// flows when its measure is below the segmentation limit, and the quality is the
// mean measure of the print (255 without print).
#include <cmath>

#include "stages.h"
#include "vector4.h"

namespace clientengine {

CLIENTENGINE_VECTOR_CLONES
int SegmentAndRate(const Image& flow, const Minutia* singular, int singularCount, const EngineContext& c,
                   Image& m) {
  const int w = flow.width, h = flow.height, r = c.segmentationRadius;
  const int half = (2 * r + 1) * (2 * r + 1) / 2;
  const int guard = c.singularGuardRadius * c.singularGuardRadius;
  // Counts of flowing pixels per column over the window rows, updated row by
  // row, and their sums along the row over the window width.
  thread_local std::vector<int32_t> columns, windows, flows;
  thread_local std::vector<uint8_t> near;
  columns.assign(size_t(w), 0);
  windows.resize(size_t(w));
  flows.resize(size_t(w));
  near.resize(size_t(w));
  const bool below = c.alternativePath;
  const int limit = below ? c.altSegmentationLimit : c.coherenceLimit;
  auto flowing = [&](int y, int sign) {
    const uint8_t* __restrict f = flow.row(y);
    int32_t* __restrict col = columns.data();
    if (below)
      for (int x = 0; x < w; ++x) col[x] += sign * int32_t(f[x] < limit);
    else
      for (int x = 0; x < w; ++x) col[x] += sign * int32_t(f[x] > limit);
  };
  for (int y = 0; y < r && y < h; ++y) flowing(y, 1);
  int64_t sum = 0, print = 0;
  for (int y = 0; y < h; ++y) {
    if (y + r < h) flowing(y + r, 1);
    if (y - r - 1 >= 0) flowing(y - r - 1, -1);
    RowWindowSums(columns.data(), windows.data(), w, r);
    // Pixels of the row within the guard radius of a singular point.
    std::fill(near.begin(), near.end(), 0);
    for (int k = 0; k < singularCount; ++k) {
      const int dy = y - singular[k].y, rest = guard - dy * dy;
      if (rest <= 0) continue;
      const int reach = int(std::sqrt(double(rest)));
      for (int x = std::max(0, singular[k].x - reach - 1); x <= std::min(w - 1, singular[k].x + reach + 1); ++x) {
        const int dx = x - singular[k].x;
        near[size_t(x)] |= dx * dx < rest;
      }
    }
    const uint8_t* __restrict f = flow.row(y);
    const int32_t* __restrict count = windows.data();
    const uint8_t* __restrict close = near.data();
    uint8_t* __restrict mask = m.row(y);
    int32_t rowSum = 0, rowPrint = 0;
    for (int x = 0; x < w; ++x) {
      const int32_t isPrint = int32_t(count[x] > half) | int32_t(close[x]);
      rowSum += isPrint * f[x];
      rowPrint += isPrint;
      mask[x] = uint8_t((mask[x] & ~kBackground) | (kBackground & (isPrint - 1)));
    }
    sum += rowSum, print += rowPrint;
  }
  return print ? int(sum / print) : (c.alternativePath ? 255 : 0);
}

}  // namespace clientengine
