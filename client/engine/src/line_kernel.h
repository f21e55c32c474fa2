// Oriented line kernels: for each ridge orientation a straight bar of 11 pixels
// and width 1 through the pixel, each pixel weighted by its share of the bar;
// the weights sum to 112211. Taps are used at (+dy, +dx) and (-dy, -dx).
#pragma once

#include <cstdint>

#include "image.h"

namespace clientengine {

constexpr int kKernelSum = 112211;
constexpr int kKernelReach = 6;
constexpr int kMaxTaps = 18;

struct LineKernel {
  int centre = 0;
  int taps = 0;
  int dy[kMaxTaps], dx[kMaxTaps], weight[kMaxTaps];
};

const LineKernel& KernelFor(int orientation);

// Kernel-weighted mean of `src` along `orientation` at (x, y); taps outside the
// image are left out near the border. A negative orientation gives the 3 x 3 mean.
uint8_t OrientedMean(const Image& src, int x, int y, int orientation);

// The kernels as offsets into an image of one width, for the pixels at least
// kKernelReach from every edge.
class RowKernels {
 public:
  explicit RowKernels(int width);
  uint8_t Mean(const uint8_t* p, int orientation) const {
    const Entry& k = entries_[orientation];
    int sum = k.centre * p[0];
    for (int t = 0; t < k.taps; ++t) sum += k.weight[t] * (p[k.offset[t]] + p[-k.offset[t]]);
    return uint8_t((sum + kKernelSum / 2) / kKernelSum);
  }

 private:
  struct Entry {
    int centre, taps;
    int offset[kMaxTaps], weight[kMaxTaps];
  };
  Entry entries_[120];
};

// Mean of the whole 3 x 3 window around *p in rows of the given width.
inline uint8_t Mean3x3(const uint8_t* p, int width) {
  const uint8_t *up = p - width, *down = p + width;
  const int sum = up[-1] + up[0] + up[1] + p[-1] + p[0] + p[1] + down[-1] + down[0] + down[1];
  return uint8_t(sum / 9);
}

// Every pixel of `dst` becomes the oriented mean of `src` along orientation(i)
// (a negative value: the 3 x 3 mean), for the pixels where want(i) holds.
template <typename OrientationAt, typename Want>
void OrientedMeans(const Image& src, Image& dst, OrientationAt orientation, Want want) {
  const RowKernels kernels(src.width);
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    const bool innerRow = y >= kKernelReach && y < h - kKernelReach;
    const uint8_t* row = src.row(y);
    uint8_t* out = dst.row(y);
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      if (!want(i)) continue;
      const int o = orientation(i);
      if (!innerRow || x < kKernelReach || x >= w - kKernelReach) out[x] = OrientedMean(src, x, y, o);
      else if (o >= 0) out[x] = kernels.Mean(row + x, o);
      else out[x] = Mean3x3(row + x, w);
    }
  }
}

}  // namespace clientengine
