#include "line_kernel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace clientengine {
namespace {

struct KernelTable {
  LineKernel kernels[120];
  KernelTable() {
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
      k.centre = kKernelSum - used;
    }
  }
};

}  // namespace

const LineKernel& KernelFor(int orientation) {
  static const KernelTable table;
  return table.kernels[orientation];
}

RowKernels::RowKernels(int width) {
  for (int o = 0; o < 120; ++o) {
    const LineKernel& k = KernelFor(o);
    Entry& e = entries_[o];
    e.centre = k.centre;
    e.taps = k.taps;
    for (int t = 0; t < k.taps; ++t) e.offset[t] = k.dy[t] * width + k.dx[t], e.weight[t] = k.weight[t];
  }
}

uint8_t OrientedMean(const Image& src, int x, int y, int orientation) {
  if (orientation < 0) {
    int sum = 0, count = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (src.Inside(x + dx, y + dy)) sum += src.at(x + dx, y + dy), ++count;
    return uint8_t(sum / count);
  }
  const LineKernel& k = KernelFor(orientation);
  const uint8_t* p = src.pixels.data() + size_t(y) * src.width + x;
  if (x >= kKernelReach && y >= kKernelReach && x < src.width - kKernelReach && y < src.height - kKernelReach) {
    int64_t sum = int64_t(k.centre) * p[0];
    for (int t = 0; t < k.taps; ++t) {
      const int off = k.dy[t] * src.width + k.dx[t];
      sum += int64_t(k.weight[t]) * (p[off] + p[-off]);
    }
    return uint8_t((sum + kKernelSum / 2) / kKernelSum);
  }
  int64_t sum = int64_t(k.centre) * p[0], weights = k.centre;
  for (int t = 0; t < k.taps; ++t)
    for (int sign : {1, -1}) {
      const int xx = x + sign * k.dx[t], yy = y + sign * k.dy[t];
      if (!src.Inside(xx, yy)) continue;
      sum += int64_t(k.weight[t]) * src.at(xx, yy), weights += k.weight[t];
    }
  return uint8_t((sum + weights / 2) / weights);
}

}  // namespace clientengine
