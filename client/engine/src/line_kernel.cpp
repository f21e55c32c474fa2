/*
 * Builds, once and on first use, the 120 oriented line kernels that KernelFor returns by index.
 * Each pixel's weight is the share of it that the bar covers, found by supersampling. Only one
 * half of the symmetric kernel is stored, and the centre absorbs the rounding.
 */
#include "line_kernel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace clientengine {
namespace {

struct KernelTable {
  LineKernel kernels[120];
  KernelTable() {
    // Each pixel is tested at 12 x 12 sub-points, so areas come in steps of 1/144.
    constexpr int kSub = 12;
    for (int o = 0; o < 120; ++o) {
      const double angle = o * 1.5 * M_PI / 180.0, c = std::cos(angle), s = std::sin(angle);
      struct Tap {
        int dy, dx;
        double area;
      };
      std::vector<Tap> half;
      double centreArea = 0;
      for (int dy = -kKernelReach; dy <= 0; ++dy)
        for (int dx = -kKernelReach; dx <= kKernelReach; ++dx) {
          // The centre row ends at the centre, because the pixels after it mirror pixels already
          // taken.
          if (dy == 0 && dx > 0) break;
          int inside = 0;
          for (int i = 0; i < kSub; ++i)
            for (int j = 0; j < kSub; ++j) {
              const double u = dx + (j + 0.5) / kSub - 0.5, v = dy + (i + 0.5) / kSub - 0.5;
              if (std::abs(u * c + v * s) <= 5.5 && std::abs(-u * s + v * c) <= 0.5) ++inside;
            }
          const double area = double(inside) / (kSub * kSub);
          if (dy == 0 && dx == 0) centreArea = area;
          else if (area > 0) half.push_back({dy, dx, area});
        }
      std::stable_sort(half.begin(), half.end(), [](const Tap& a, const Tap& b) { return a.area > b.area; });
      if (half.size() > size_t(kMaxTaps)) half.resize(kMaxTaps);
      double total = centreArea;
      for (const Tap& t : half) total += 2 * t.area;
      LineKernel& k = kernels[o];
      int used = 0;
      for (const Tap& t : half) {
        k.dy[k.taps] = t.dy, k.dx[k.taps] = t.dx;
        k.weight[k.taps] = int(std::lround(t.area / total * kKernelSum));
        used += 2 * k.weight[k.taps++];
      }
      // Because the centre takes the remainder, the centre plus twice each tap weight is exactly
      // kKernelSum.
      k.centre = kKernelSum - used;
    }
  }
};

}  // namespace

const LineKernel& KernelFor(int orientation) {
  // The index is not checked, so orientation must lie in 0..119.
  static const KernelTable table;
  return table.kernels[orientation];
}

}  // namespace clientengine
