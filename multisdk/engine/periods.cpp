// Coarse ridge periods, their repair from clear neighbours, and the block
// classes that follow from them.
#include <algorithm>
#include <cstdlib>

#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {

// Blocks are visited in row order and p1 changes in place, so a block repaired earlier can count
// as clear for the blocks after it, but only if it now equals its p2. A block being repaired never
// counts in its own mean, since its own p1 differs from its p2. Neighbours where both values are 0
// count as clear with period 0, which pulls the mean down.
void RepairPeriods(std::vector<int>& p1, const std::vector<int>& p2, int rows, int cols) {
  for (int cr = 0; cr < rows; ++cr)
    for (int cc = 0; cc < cols; ++cc) {
      const int b = cr * cols + cc;
      if (p1[b] <= 0 || p1[b] == p2[b]) continue;
      // The clear neighbours, those without any period (both 0) among them.
      int sum = 0, count = 0;
      for (int r = std::max(0, cr - 1); r <= std::min(rows - 1, cr + 1); ++r)
        for (int c = std::max(0, cc - 1); c <= std::min(cols - 1, cc + 1); ++c)
          if (p1[r * cols + c] == p2[r * cols + c]) {
            sum += p1[r * cols + c];
            ++count;
          }
      // With no clear neighbour at all, the block loses its period.
      if (count == 0) {
        p1[b] = 0;
        continue;
      }
      const int mean = sum / count;
      // When there is a second candidate, the one nearer the mean wins. For example, p1 = 10, p2 =
      // 14 and mean 13 give 1 < 3, so p1 becomes 14. With no second candidate (p2 = 0), p1 is kept
      // if it is within 3 of the mean and is replaced by the mean otherwise.
      if (p2[b] != 0) {
        if (std::abs(p2[b] - mean) < std::abs(p1[b] - mean)) p1[b] = p2[b];
      } else if (std::abs(p1[b] - mean) > 3) {
        p1[b] = mean;
      }
    }
}

// Each coarse block scores every half-period p by summing, over the usable pixels within the
// radius of its centre, the squared grey difference between the pixels p away on either side along
// the ridge normal. Those two pixels are 2p apart, so the score dips where 2p matches the ridge
// period.
void EstimatePeriods(Work& w) {
  const int W = w.width, H = w.height;
  const Scale& s = w.scale;
  const int size = std::max(1, s.coarse);
  const int rows = H / size, cols = W / size, top = (H % size) / 2, left = (W % size) / 2;
  // pMax is at least pMin + 1, so at least two half-periods are scored and the minimum test has
  // neighbours to compare with.
  const int pMin = s.Of(pp::kMinHalfPeriod), pMax = std::max(pMin + 1, s.Of(pp::kMaxHalfPeriod));
  const int radius = s.Of(pp::kPeriodRadius);
  const int16_t* sine = Tables().sine;
  const int16_t* cosine = Tables().cosine;
  // Pixels of usable uncertainty, in a map with a margin of the longest
  // half-period around the image: a pixel a half-period away needs no bounds check.
  const int margin = pMax, stride = W + 2 * margin, periods = pMax - pMin + 1;
  thread_local std::vector<uint8_t> usable;
  // The margin stays 0, so a step that leaves the image reads as unusable.
  usable.assign(size_t(stride) * (H + 2 * margin), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int u = w.uncertainty[y * W + x];
      usable[size_t(y + margin) * stride + x + margin] = u >= 1 && u <= pp::kUsableUncertainty;
    }
  // Per normal direction and half-period, the step's offset in the map and in the image.
  thread_local std::vector<int> mapStep, imageStep;
  mapStep.resize(size_t(pp::kHalfTurn) * periods);
  imageStep.resize(size_t(pp::kHalfTurn) * periods);
  for (int normal = 0; normal < pp::kHalfTurn; ++normal)
    for (int p = pMin; p <= pMax; ++p) {
      const int dy = (p * sine[normal] + 512) >> 10, dx = (p * cosine[normal] + 512) >> 10;
      mapStep[normal * periods + p - pMin] = dy * stride + dx;
      imageStep[normal * periods + p - pMin] = dy * W + dx;
    }
  std::vector<int> p1(rows * cols, 0), p2(rows * cols, 0);
  for (int cr = 0; cr < rows; ++cr)
    for (int cc = 0; cc < cols; ++cc) {
      const int cy = top + cr * size + size / 2, cx = left + cc * size + size / 2;
      std::vector<long> score(periods, 0);
      for (int y = std::max(0, cy - radius); y <= std::min(H - 1, cy + radius); ++y)
        for (int x = std::max(0, cx - radius); x <= std::min(W - 1, cx + radius); ++x) {
          const uint8_t* at = &usable[size_t(y + margin) * stride + x + margin];
          if (!*at) continue;
          const uint8_t* grey = &w.grey[y * W + x];
          // Adding a quarter turn (126 of 252) gives the normal. For example, direction 200
          // becomes (200 + 126) % 252 = 74.
          const int normal = (w.direction[y * W + x] + pp::kHalfTurn / 2) % pp::kHalfTurn;
          const int* mapSteps = &mapStep[normal * periods];
          const int* imageSteps = &imageStep[normal * periods];
          for (int k = 0; k < periods; ++k) {
            // Both ends must be usable. Because the margin is 0, this also means grey is read only
            // where both pixels lie inside the image.
            if (!at[mapSteps[k]] || !at[-mapSteps[k]]) continue;
            const int d = grey[imageSteps[k]] - grey[-imageSteps[k]];
            score[k] += long(d) * d;
          }
        }
      // Local minima over the half-period.
      const int n = int(score.size());
      long sMax = 0;
      std::vector<int> minima;
      for (int i = 0; i < n; ++i) {
        sMax = std::max(sMax, score[i]);
        // An inner minimum may tie with its left neighbour but must be strictly below its right
        // one. The last score may also form a minimum as the second of a two-score plateau.
        const bool isMin = (i == 0 && n > 1 && score[0] < score[1]) ||
                           (i > 0 && i < n - 1 && score[i - 1] >= score[i] && score[i] < score[i + 1]) ||
                           (i == n - 1 && n > 1 &&
                            (score[i] < score[i - 1] || (n > 2 && score[i] == score[i - 1] && score[i] < score[i - 2])));
        if (isMin) minima.push_back(i);
      }
      // A block with no minimum, or with only zero scores, keeps 0 for both p1 and p2.
      if (minima.empty() || sMax == 0) continue;
      // Ties go to the shorter half-period.
      std::sort(minima.begin(), minima.end(), [&](int a, int b) { return score[a] < score[b] || (score[a] == score[b] && a < b); });
      const int best = minima[0];
      const long S = score[best];
      const bool atEnd = best == 0 || best == n - 1;
      bool clear;
      if (minima.size() == 1)
        clear = 9 * S < 4 * sMax || (!atEnd && 3 * S < 2 * sMax);
      else {
        const long S2 = score[minima[1]];
        clear = 3 * S < 2 * S2 || (!atEnd && 5 * S < 4 * S2 && 3 * S < 2 * sMax);
      }
      const int b = cr * cols + cc;
      // The period in pixels is scaled back to 500 dpi. At 500 dpi, best = 2 with pMin = 3 gives
      // 10.
      p1[b] = s.ToRef(2 * (best + pMin));
      p2[b] = clear ? p1[b] : (minima.size() > 1 ? s.ToRef(2 * (minima[1] + pMin)) : 0);
    }
  RepairPeriods(p1, p2, rows, cols);
  static constexpr uint8_t kClassOfPeriod[20] = {7, 7, 7, 7, 7, 7, 5, 5, 6, 6, 7, 7, 7, 8, 8, 9, 9, 7, 7, 7};
  int low = 0, middle = 0, ten = 0, high = 0;
  std::vector<uint8_t> coarseClass(rows * cols, 7);
  for (int b = 0; b < rows * cols; ++b) {
    const int period = p1[b];
    coarseClass[b] = kClassOfPeriod[std::clamp(period, 0, 19)];
    // A block without a period keeps its table class but counts in no group.
    if (period <= 0) continue;
    if (period <= 9) ++low;
    else if (period <= 12) ++middle;
    else ++high;
    if (period == 10) ++ten;
  }
  // A period of 10 counts in both middle and ten. For example, low = 5, middle = 6, high = 1 and
  // ten = 2 give no low or high winner, and 6 < 7 gives class 6.
  if (low > middle && low > high) w.imageClass = 5;
  else if (high > low && high > middle) w.imageClass = 9;
  else w.imageClass = middle >= low + ten ? 7 : 6;
  const Grid& grid = w.grid;
  w.blockClass.assign(grid.Count(), static_cast<uint8_t>(w.imageClass));
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      const int y = grid.top + br * grid.size + grid.size / 2, x = grid.left + bc * grid.size + grid.size / 2;
      // Each block's centre pixel picks the coarse block that contains it. Blocks outside the
      // coarse grid keep the image class.
      const int cr = y < top ? -1 : (y - top) / size, cc = x < left ? -1 : (x - left) / size;
      if (cr >= 0 && cc >= 0 && cr < rows && cc < cols) w.blockClass[br * grid.cols + bc] = coarseClass[cr * cols + cc];
    }
}

}  // namespace hollis
