// Block quality: how consistently the binary ridges follow the ridge
// direction in each block, turned into levels 0..15 by growing the trusted
// region from the most coherent blocks.
#include <algorithm>

#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {

// Rates blocks by how consistently the gradients of a ridge-count image run across each pixel's
// direction, then turns the resulting coherences into quality levels. RateBlocks pools per-pixel
// terms into per-block means, averages them over each block's 3 x 3 neighbours and hands the field
// to AssignLevels. AssignLevels seeds the most coherent blocks at level 0 and grows the rest at
// falling acceptance into w.blockQuality, retrying with a lower seed bar when too little grows.
void AssignLevels(BlockField& field, const std::vector<uint8_t>& foreground, int foregroundBlocks, int t0, int step,
                  std::vector<uint8_t>& levels) {
  // GrowField writes the coherence of accepted blocks, so each trial restarts from this copy.
  const std::vector<int> coherence = field.coherence;
  std::vector<int> grown;
  for (int trial = 0; trial < pp::kLevelTrials; ++trial) {
    const int start = t0 + trial * step;
    field.coherence = coherence;
    std::fill(field.used.begin(), field.used.end(), 0);
    levels.assign(field.Count(), pp::kUnusableLevel);
    int seeds = 0;
    for (int b = 0; b < field.Count(); ++b) {
      // Seeds meet the same floor as growth: a start of 400 needs coherence 40.
      field.known[b] = coherence[b] >= 16000 / start;
      if (field.known[b]) {
        levels[b] = 0;
        ++seeds;
      }
    }
    int grew = 0, t = start;
    // A block gets the level at which it was grown; from level 3 on, t rises by `step`, so later
    // levels accept less coherent blocks.
    for (int level = trial; level <= pp::kUnusableLevel; ++level) {
      grown.clear();
      GrowField(field, t, GrowRule{false, true}, grown);
      for (int b : grown) levels[b] = static_cast<uint8_t>(level);
      grew += int(grown.size());
      if (level >= 3) t += step;
    }
    // Stops at the first trial where the known blocks cover a third of the foreground or more than
    // two blocks grew; otherwise the last trial's levels stand.
    if ((seeds + grew) * 3 >= foregroundBlocks || grew > 2) break;
  }
  // Background blocks are unusable; foreground blocks never reached sit one level below unusable.
  for (int b = 0; b < field.Count(); ++b) {
    if (!foreground[b])
      levels[b] = pp::kUnusableLevel;
    else if (levels[b] == pp::kUnusableLevel)
      levels[b] = pp::kUnusableLevel - 1;
  }
}

void RateBlocks(Work& w) {
  const int W = w.width, H = w.height;
  const Grid& grid = w.grid;
  // Count image: ridge pixels in the 3 x 3 block (from 400 dpi) or the 4-neighbourhood.
  thread_local std::vector<uint8_t> count;
  count.assign(size_t(W) * H, 0);
  const bool square = w.scale.r >= 400;
  const uint8_t* r = w.ridges.data();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      int n = 0;
      if (y > 0 && x > 0 && y < H - 1 && x < W - 1) {
        n = r[i - W] + r[i - 1] + r[i] + r[i + 1] + r[i + W];
        if (square) n += r[i - W - 1] + r[i - W + 1] + r[i + W - 1] + r[i + W + 1];
      } else {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (!square && dy != 0 && dx != 0) continue;
            const int yy = y + dy, xx = x + dx;
            if (yy >= 0 && xx >= 0 && yy < H && xx < W) n += r[yy * W + xx];
          }
      }
      count[i] = static_cast<uint8_t>(n);
    }
  // Per block: (across x across) / |g|^2 and (along x across) / |g|^2 in 1/1024.
  const DirectionTables& t = Tables();
  std::vector<int64_t> across(grid.Count(), 0), cross(grid.Count(), 0);
  std::vector<int> terms(grid.Count(), 0);
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int b = w.blockOf[y * W + x];
      const int d = w.direction[y * W + x];
      if (b < 0 || d == pp::kNoDirection) continue;
      const int i = y * W + x;
      int gx, gy;
      // Below 300 in scale.r a forward difference is used, otherwise a central one.
      if (w.scale.r < 300) {
        gx = count[i + 1] - count[i];
        gy = count[i + W] - count[i];
      } else {
        gx = count[i + 1] - count[i - 1];
        gy = count[i + W] - count[i - W];
      }
      const int g2 = gx * gx + gy * gy;
      if (g2 == 0) continue;
      const int64_t along = gx * t.cosine[d] + gy * t.sine[d], acrossC = -gx * t.sine[d] + gy * t.cosine[d];
      // acrossC is |g| x 1024 x the sine of the angle between gradient and direction, so this adds
      // 1024 sin²: a gradient straight across the direction adds 1024, one along it adds 0.
      across[b] += acrossC * acrossC / (int64_t(g2) * 1024);
      cross[b] += along * acrossC / (int64_t(g2) * 1024);
      ++terms[b];
    }
  BlockField field;
  field.Reset(grid.rows, grid.cols, 1024);
  int foreground = 0;
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      const int b = br * grid.cols + bc;
      if (!terms[b]) continue;
      ++foreground;
      int64_t a = 0, c = 0;
      int n = 0;
      for (int r = std::max(0, br - 1); r <= std::min(grid.rows - 1, br + 1); ++r)
        for (int k = std::max(0, bc - 1); k <= std::min(grid.cols - 1, bc + 1); ++k) {
          const int nb = r * grid.cols + k;
          if (!terms[nb]) continue;
          // Each block's value is the mean of its neighbours' per-pixel means; n is at least 1
          // because the block itself has terms.
          a += across[nb] / terms[nb];
          c += cross[nb] / terms[nb];
          ++n;
        }
      field.a[b] = int(a / n);
      field.b[b] = int(c / n);
      field.coherence[b] = field.CoherenceOf(b);
    }
  AssignLevels(field, w.blockForeground, foreground, w.scale.limit1 + pp::kQualityOffset, w.scale.limit2,
               w.blockQuality);
  w.foregroundBlocks = foreground;
}

}  // namespace hollis
