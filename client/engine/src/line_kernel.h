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

}  // namespace clientengine
