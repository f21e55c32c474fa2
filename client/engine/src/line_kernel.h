// Oriented line kernels: for each ridge orientation a straight bar of 11 pixels
// and width 1 through the pixel, each pixel weighted by its share of the bar;
// the weights sum to 112211. Taps are used at (+dy, +dx) and (-dy, -dx).
#pragma once

#include <cstdint>

#include "reciprocal.h"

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

// The rounded mean (sum + kKernelSum / 2) / kKernelSum of a whole kernel's
// weighted sum, and the 3 x 3 mean sum / 9 rounded down.
constexpr uint32_t kLineMeanBias = kKernelSum / 2;
constexpr Reciprocal kLineMeanDivisor = Reciprocal::Of(kKernelSum), kBoxMeanDivisor = Reciprocal::Of(9);

}  // namespace clientengine
