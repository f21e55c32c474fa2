#include "finger_analysis.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "mbf200.h"
#include "parameters.h"

namespace usbscan {
namespace {

constexpr int W = kFrameWidth;
constexpr int H = kFrameHeight;
using Plane = std::vector<int>;

// Stretches the grey values linearly to 0..255; a flat plane stays as it is.
void Stretch(Plane& p) {
  const auto [low, high] = std::minmax_element(p.begin(), p.end());
  const int lo = *low, span = *high - *low;
  if (span == 0) return;
  for (int& v : p) v = (v - lo) * 255 / span;
}

// Mean over the 3 x 3 neighbours that exist.
Plane BoxSmooth(const Plane& p) {
  Plane out(p.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int sum = 0, count = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
          sum += p[yy * W + xx];
          ++count;
        }
      out[y * W + x] = sum / count;
    }
  return out;
}

// Centre-weighted smoothing (72 / 7 / 5 of 120); the border rows and columns
// take the mean of the neighbours they have.
Plane WeightedSmooth(const Plane& p) {
  Plane out = BoxSmooth(p);
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int* c = &p[y * W + x];
      const int edges = c[-W] + c[W] + c[-1] + c[1];
      const int corners = c[-W - 1] + c[-W + 1] + c[W - 1] + c[W + 1];
      out[y * W + x] = (72 * c[0] + 7 * edges + 5 * corners) / 120;
    }
  return out;
}

// Mean of each pixel's (2r+1)^2 box, clipped at the borders, by a summed-area table.
Plane BoxMean(const Plane& p, int radius) {
  std::vector<long> sums((W + 1) * (H + 1), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      sums[(y + 1) * (W + 1) + x + 1] =
          p[y * W + x] + sums[y * (W + 1) + x + 1] + sums[(y + 1) * (W + 1) + x] - sums[y * (W + 1) + x];
  Plane out(p.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int y0 = std::max(0, y - radius), y1 = std::min(H, y + radius + 1);
      const int x0 = std::max(0, x - radius), x1 = std::min(W, x + radius + 1);
      const long sum = sums[y1 * (W + 1) + x1] - sums[y0 * (W + 1) + x1] - sums[y1 * (W + 1) + x0] +
                       sums[y0 * (W + 1) + x0];
      out[y * W + x] = static_cast<int>(sum / ((y1 - y0) * (x1 - x0)));
    }
  return out;
}

int Activity(const uint8_t* frame) {
  Plane p(frame, frame + W * H);
  Stretch(p);
  p = BoxSmooth(p);
  Stretch(p);
  p = BoxSmooth(p);
  Stretch(p);
  long sums[2] = {0, 0};
  int counts[2] = {0, 0};
  for (int y = kActivityStep; y < H; ++y)
    for (int x = kActivityStep; x < W; ++x) {
      const int v = p[y * W + x];
      const int e = std::abs(v - p[(y - kActivityStep) * W + x]) + std::abs(v - p[y * W + x - kActivityStep]);
      if (e == 0) continue;
      const int part = y < H / 3 ? 0 : 1;
      sums[part] += e;
      ++counts[part];
    }
  int means[2];
  for (int i = 0; i < 2; ++i) means[i] = counts[i] < kActivityMinCount ? 0 : static_cast<int>(sums[i] / counts[i]);
  return means[0] > kActivityTopMin ? (means[0] + means[1]) / 2 : 0;
}

double EmptyBlocks(const uint8_t* frame) {
  Plane p = WeightedSmooth(Plane(frame, frame + W * H));
  // Local normalisation: each pixel stretched over its box's mean +- mean deviation.
  const Plane mean = BoxMean(p, kLocalRadius);
  Plane deviation(p.size());
  for (size_t i = 0; i < p.size(); ++i) deviation[i] = std::abs(p[i] - mean[i]);
  deviation = BoxMean(deviation, kLocalRadius);
  for (size_t i = 0; i < p.size(); ++i) {
    const int d = deviation[i];
    p[i] = d == 0 ? 0 : std::clamp((p[i] - (mean[i] - d)) * 255 / (2 * d), 0, 255);
  }
  p = WeightedSmooth(WeightedSmooth(p));

  constexpr int BW = W / kBlock, BH = H / kBlock;
  // Per block: sums of differences to the vertical, horizontal and diagonal neighbours.
  std::vector<std::array<long, 4>> raw(BW * BH);
  for (int by = 0; by < BH; ++by)
    for (int bx = 0; bx < BW; ++bx) {
      std::array<long, 4> s{};
      for (int y = by * kBlock; y < (by + 1) * kBlock; ++y)
        for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
          const int v = p[y * W + x];
          const int down = y + 1 < H ? y + 1 : y;
          const int right = x + 1 < W ? x + 1 : x;
          const int left = x > 0 ? x - 1 : x;
          s[0] += std::abs(v - p[down * W + x]);
          s[1] += std::abs(v - p[y * W + right]);
          s[2] += std::abs(v - p[down * W + right]);
          s[3] += std::abs(v - p[down * W + left]);
        }
      raw[by * BW + bx] = s;
    }
  // Contrast, over the 3 x 3 blocks around: the weakest direction (along the
  // ridges) against the one across it; low on ridges, near 255 on noise,
  // which varies alike in every direction, and 255 where nothing varies.
  std::vector<int> contrast(BW * BH);
  for (int by = 0; by < BH; ++by)
    for (int bx = 0; bx < BW; ++bx) {
      std::array<long, 4> s{};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = by + dy, xx = bx + dx;
          if (yy < 0 || yy >= BH || xx < 0 || xx >= BW) continue;
          for (int d = 0; d < 4; ++d) s[d] += raw[yy * BW + xx][d];
        }
      const long high = *std::max_element(s.begin(), s.end());
      const int along = static_cast<int>(std::min_element(s.begin(), s.end()) - s.begin());
      const long across = s[along ^ 1];  // vertical-horizontal and the two diagonals are pairs
      contrast[by * BW + bx] = high <= kFlatBlockSum || across == 0 ? 255 : static_cast<int>(s[along] * 255 / across);
    }
  int empty = 0;
  for (int by = 0; by < BH; ++by)
    for (int bx = 0; bx < BW; ++bx) {
      int low = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = by + dy, xx = bx + dx;
          if (yy >= 0 && yy < BH && xx >= 0 && xx < BW && contrast[yy * BW + xx] < kContrastKept) ++low;
        }
      if (low <= kKeptNeighbours) ++empty;
    }
  return 100.0 * empty / (BW * BH);
}

}  // namespace

bool FingerAnalysis::Finger() const { return activity > kActivityMin && emptyBlocks <= kEmptyBlocksMax; }

FingerAnalysis AnalyseFrame(const uint8_t* frame) {
  return FingerAnalysis{Activity(frame), EmptyBlocks(frame)};
}

}  // namespace usbscan
