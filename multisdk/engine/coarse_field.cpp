// The coarse orientation field: half-block gradient tensors of the 16-level
// image, kept only where coherent, pooled into blocks and their neighbours,
// then grown from the coherent blocks into the doubtful ones.
#include <algorithm>

#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {

// Builds the coarse orientation field from the 16-level image. HalfBlockTerms sums gradient tensor
// terms over each half block and keeps a unit-length version of only the coherent ones.
// PoolBlockTerms averages the known half blocks into blocks, then sets each block to the mean of
// its known neighbours. EstimateCoarseField grows that field at each fill threshold in turn and
// reads a ridge direction from every known block.
void HalfBlockTerms(const std::vector<uint8_t>& levels, int W, int H, const Grid& grid, BlockField& half) {
  const int size = std::max(1, grid.size / 2);
  half.Reset(grid.rows * 2, grid.cols * 2, 1024);
  const DirectionTables& t = Tables();
  for (int hr = 0; hr < half.rows; ++hr)
    for (int hc = 0; hc < half.cols; ++hc) {
      int64_t sumA = 0, sumB = 0, n = 0;
      const int y0 = grid.top + hr * size, x0 = grid.left + hc * size;
      for (int y = std::max(1, y0); y < std::min(H - 1, y0 + size); ++y)
        for (int x = std::max(1, x0); x < std::min(W - 1, x0 + size); ++x) {
          // Differences are offset by 16 into tables spanning -16..15, and the tables count only
          // gradients with dx² + dy² of at least 5.
          const int dx = levels[y * W + x + 1] - levels[y * W + x - 1] + 16;
          const int dy = levels[(y + 1) * W + x] - levels[(y - 1) * W + x] + 16;
          if (!t.counted[dy][dx]) continue;
          sumA += t.termA[dy][dx];
          sumB += t.termB[dy][dx];
          ++n;
        }
      if (n == 0) continue;
      // The mean terms are in the tables' unit of 127, which is the n passed here.
      const TensorShape shape = AnalyseTensor(sumA / n, sumB / n, 127);
      const int h = hr * half.cols + hc;
      if (Coherence(shape) < pp::kHalfBlockCoherence) continue;
      // Only the direction counts from here on: every half block alike.
      UnitTerms(shape.gradient, half.a[h], half.b[h]);
      half.known[h] = 1;
    }
}

void PoolBlockTerms(const BlockField& half, BlockField& blocks) {
  const int rows = half.rows / 2, cols = half.cols / 2;
  BlockField own;
  own.Reset(rows, cols, half.unit);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int sumA = 0, sumB = 0, n = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = (2 * r + k / 2) * half.cols + 2 * c + k % 2;
        if (!half.known[h]) continue;
        sumA += half.a[h];
        sumB += half.b[h];
        ++n;
      }
      if (n == 0) continue;
      own.a[r * cols + c] = sumA / n;
      own.b[r * cols + c] = sumB / n;
      own.known[r * cols + c] = 1;
    }
  // Each valid block takes the mean of its valid neighbours, itself left out.
  blocks.Reset(rows, cols, half.unit);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int i = r * cols + c;
      if (!own.known[i]) continue;
      int sumA = 0, sumB = 0, n = 0;
      for (int rr = std::max(0, r - 1); rr <= std::min(rows - 1, r + 1); ++rr)
        for (int cc = std::max(0, c - 1); cc <= std::min(cols - 1, c + 1); ++cc) {
          const int j = rr * cols + cc;
          if (j == i || !own.known[j]) continue;
          sumA += own.a[j];
          sumB += own.b[j];
          ++n;
        }
      // A block with no known neighbour keeps zero terms and coherence 0, so GrowField never grows
      // it; weaker blocks keep their terms for growing.
      if (n == 0) continue;
      blocks.a[i] = sumA / n;
      blocks.b[i] = sumB / n;
      blocks.coherence[i] = blocks.CoherenceOf(i);
      blocks.known[i] = blocks.coherence[i] >= pp::kKnownBlockCoherence;
    }
}

void EstimateCoarseField(Work& w) {
  BlockField half;
  HalfBlockTerms(w.levels16, w.width, w.height, w.grid, half);
  BlockField& field = w.coarse;
  PoolBlockTerms(half, field);
  std::vector<int> grown;
  // The default rule weighs neighbours by coherence and blends them into the terms, so each
  // threshold starts from the previous one's result.
  for (int t : pp::kCoarseFillThresholds) GrowField(field, t, GrowRule{}, grown);
  // Blocks still unknown after all thresholds keep kNoDirection.
  w.blockDirection.assign(field.Count(), pp::kNoDirection);
  for (int i = 0; i < field.Count(); ++i)
    if (field.known[i])
      w.blockDirection[i] = static_cast<uint8_t>(AnalyseTensor(field.a[i], field.b[i], field.unit).ridge);
}

}  // namespace hollis
