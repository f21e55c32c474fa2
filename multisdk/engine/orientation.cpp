// Pixel orientation from the 16-level image's gradient tensor over a square
// window, then each block's direction and mean uncertainty.
#include <algorithm>

#include "box_sums.h"
#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {

// Uncertainty is 255 times the smaller tensor value over the larger, clamped to 1..255, and it is
// 255 when the larger is 0. Example: smaller 30 with larger 120 gives 63.
PixelShape PixelShapeOf(int a, int b) {
  const TensorShape shape = AnalyseTensor(a, b, 127);
  const int u = shape.larger > 0 ? int(255 * shape.smaller / shape.larger) : 255;
  return {static_cast<uint8_t>(shape.ridge), static_cast<uint8_t>(std::clamp(u, 1, 255))};
}

// The window's mean terms lie in -127..127 each: one table of all 255 x 255
// pairs, built once, serves every pixel of every image.
PixelShape LookUpPixelShape(int a, int b) {
  static const std::vector<PixelShape> table = [] {
    std::vector<PixelShape> shapes(255 * 255);
    for (int ta = -127; ta <= 127; ++ta)
      for (int tb = -127; tb <= 127; ++tb) shapes[(ta + 127) * 255 + tb + 127] = PixelShapeOf(ta, tb);
    return shapes;
  }();
  // a and b must already lie in -127..127; EstimatePixelOrientation clamps them before the call.
  return table[(a + 127) * 255 + b + 127];
}

void EstimatePixelOrientation(Work& w) {
  const int W = w.width, H = w.height;
  const auto& L = w.levels16;
  const DirectionTables& t = Tables();
  thread_local std::vector<int8_t> termA, termB, counted;
  thread_local BoxSums sumA, sumB, sumN;
  termA.assign(size_t(W) * H, 0);
  termB.assign(size_t(W) * H, 0);
  counted.assign(size_t(W) * H, 0);
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int i = y * W + x;
      // Central differences of the 16-level image, shifted by 16 so they can index the tables. The
      // one-pixel border keeps zero terms and a zero count.
      const int dx = L[i + 1] - L[i - 1] + 16, dy = L[i + W] - L[i - W] + 16;
      termA[i] = t.termA[dy][dx];
      termB[i] = t.termB[dy][dx];
      counted[i] = static_cast<int8_t>(t.counted[dy][dx]);
    }
  sumA.Build(termA.data(), W, H);
  sumB.Build(termB.data(), W, H);
  sumN.Build(counted.data(), W, H);
  const int radius = w.scale.Of(pp::kOrientationRadius);
  w.direction.assign(size_t(W) * H, pp::kNoDirection);
  w.uncertainty.assign(size_t(W) * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int window = 0;
      const int n = sumN.Sum(y, x, radius, &window);
      // A window where fewer than a tenth of the pixels were counted stays without a direction and
      // with uncertainty 0. Example: n 12 in a 121-pixel window gives 120 < 121, so it is skipped.
      if (n == 0 || n * 10 < window) continue;
      const int a = std::clamp(sumA.Sum(y, x, radius) / n, -127, 127);
      const int b = std::clamp(sumB.Sum(y, x, radius) / n, -127, 127);
      const PixelShape shape = LookUpPixelShape(a, b);
      w.direction[y * W + x] = shape.direction;
      w.uncertainty[y * W + x] = shape.uncertainty;
    }
}

void EstimateBlockDirections(Work& w) {
  const int W = w.width;
  const Grid& grid = w.grid;
  const DirectionTables& t = Tables();
  w.blockUncertainty.assign(grid.Count(), 255);
  // Block directions that already exist at the right size are kept, and only the blocks still
  // without a direction are computed below.
  if (int(w.blockDirection.size()) != grid.Count()) w.blockDirection.assign(grid.Count(), pp::kNoDirection);
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      int64_t ss = 0, cc = 0;
      int uSum = 0;
      for (int y = grid.top + br * grid.size; y < grid.top + (br + 1) * grid.size; ++y)
        for (int x = grid.left + bc * grid.size; x < grid.left + (bc + 1) * grid.size; ++x) {
          const int u = w.uncertainty[y * W + x], d = w.direction[y * W + x];
          // An unusable pixel adds the worst uncertainty, 255, to the block mean but adds no
          // direction weight.
          if (u < 1 || u > pp::kUsableUncertainty || d == pp::kNoDirection) {
            uSum += 255;
            continue;
          }
          // Doubled ridge directions, weighted by the certainty.
          const int weight = (255 - u) * (255 - u) / 64;
          ss += weight * t.sine[2 * d];
          cc += weight * t.cosine[2 * d];
          uSum += u;
        }
      const int b = br * grid.cols + bc;
      // A block with no weighted direction keeps uncertainty 255 and stays without a direction.
      if (ss == 0 && cc == 0) continue;
      w.blockUncertainty[b] = static_cast<uint8_t>(uSum / (grid.size * grid.size));
      // Halving the Atan2Steps result undoes the doubling.
      if (w.blockDirection[b] == pp::kNoDirection) w.blockDirection[b] = static_cast<uint8_t>(Atan2Steps(ss, cc) / 2);
    }
  // Pixels that stray from a doubtful block's direction take the block's.
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < W; ++x) {
      const int b = w.blockOf[y * W + x];
      // A block repairs its pixels only if it has a direction and its uncertainty is at least
      // kRepairUncertainty. A pixel changes only when its own uncertainty reaches
      // kRepairPixelUncertainty and it differs from the block by more than kRepairTolerance.
      if (b < 0 || w.blockDirection[b] == pp::kNoDirection || w.blockUncertainty[b] < pp::kRepairUncertainty) continue;
      uint8_t& d = w.direction[y * W + x];
      if (w.uncertainty[y * W + x] >= pp::kRepairPixelUncertainty && d != pp::kNoDirection &&
          OrientationGap(d, w.blockDirection[b]) > pp::kRepairTolerance)
        d = w.blockDirection[b];
    }
}

}  // namespace hollis
