#include <cstdlib>

#include "filters.h"

namespace capan {

double imgDominantDirection(int64_t v0, int64_t v1, int64_t v2) {
  const int64_t v[3] = {v0, v1, v2};
  int imax = 0, imin = 0;
  for (int i = 1; i < 3; ++i) {
    if (v[i] >= v[imax]) imax = i;  // the later index wins ties
    if (v[i] < v[imin]) imin = i;   // the earlier index wins ties
  }
  if (v[0] == v[1] && v[1] == v[2]) return -1;
  if (imax == imin) imin = (imax + 1) % 3;
  const int imid = 3 - imax - imin;
  if (v[imid] == v[imin]) return imax;
  if (v[imid] == v[imax]) {
    double t = imin + 1.5;
    return t >= 3 ? t - 3 : t;
  }
  const double r = 0.5 * static_cast<double>(v[imid] - v[imin]) / static_cast<double>(v[imax] - v[imin]);
  double t;
  if ((imax - imid + 3) % 3 == 1) {
    t = imax - r;
    if (t < 0) t += 3;
  } else {
    t = imax + r;
    if (t > 3) t -= 3;
  }
  return t;
}

// Per block: background by grey spread, else the direction of fastest grey change
// from the variations along 0, 60 and 120 degrees; then peel weak blocks off the edges.
int imgBlockOrientation(uint8_t** img, int cols, int rows, int block, uint8_t** grid, int bcols, int brows,
                        int32_t** sums, int percentage, const AlgParams& p) {
  const int h = block / 2;
  for (int by = 0; by < brows; ++by)
    for (int bx = 0; bx < bcols; ++bx) {
      grid[by][bx] = kBackground;
      sums[by][bx] = 0;
    }
  double total = 0;
  int counted = 0;
  for (int y = h, by = 0; y <= rows - h && by < brows - 1; y += block, ++by) {
    // The 120-degree term reads one pixel right of the block, which the last
    // block column of a width that is a multiple of 14 does not have: that
    // block stays background rather than read past the row.
    for (int x = h, bx = 0; x <= cols - h - 1 && bx < bcols - 1; x += block, ++bx) {
      int hist[256] = {};
      int64_t sum = 0, v0 = 0, v1 = 0, v2 = 0;
      for (int yy = y - h + 1; yy <= y + h - 1; ++yy) {
        const uint8_t* row = img[yy];
        const uint8_t* up = img[yy - 1];
        for (int k = x - h; k <= x + h - 1; ++k) ++hist[row[k]];
        for (int k = x - h + 1; k <= x + h - 1; ++k) {
          sum += row[k];
          v0 += std::abs(row[k] - row[k - 1]);
          const int64_t s = 433 * (up[k] + up[k + 1]) + 67 * (row[k] + row[k + 1]);
          v1 += std::llabs(1000 * row[k] - s);
          v2 += std::llabs(1000 * row[k + 1] - s);
        }
      }
      v0 *= 1000;
      sums[by][bx] = static_cast<int32_t>(sum);
      if (sum > 0) {
        total += static_cast<double>(sum);
        ++counted;
      }
      int lo = 0, cum = 0;
      for (lo = 0; lo < 256; ++lo)
        if ((cum += hist[lo]) >= p.spreadCount) break;
      lo += 1;
      int hi = 255;
      cum = 0;
      for (hi = 255; hi >= 0; --hi)
        if ((cum += hist[hi]) >= p.spreadCount) break;
      hi -= 1;
      if (hi - lo < p.spreadMin) continue;  // background
      const double t = imgDominantDirection(v0, v1, v2);
      if (t < 0) continue;
      const int64_t vsum = v0 + v1 + v2;
      int64_t vmin = v0 < v1 ? v0 : v1;
      if (v2 < vmin) vmin = v2;
      const int64_t r = vsum < 1 ? 0 : vmin * 300 / vsum;
      if (r > p.flatLimit) grid[by][bx] = kNoDirection;
      else grid[by][bx] = static_cast<uint8_t>(static_cast<int>(t * 8 / 3 + 0.5) % 8);
    }
  }
  if (counted == 0) return 1;
  const int32_t thresh = static_cast<int32_t>(percentage * total / (counted * 100.0) + 0.5);

  auto peel = [&](int by, int bx) {
    if (sums[by][bx] < thresh) grid[by][bx] = kBackground;
    return grid[by][bx] != kBackground;
  };
  for (int bx = 0; bx < bcols; ++bx)
    for (int by = 0; by < brows; ++by)
      if (peel(by, bx)) {
        sums[0][bx] = -1;
        break;
      }
  for (int by = 1; by < brows; ++by)
    for (int bx = 0; bx < bcols; ++bx)
      if (peel(by, bx)) {
        sums[by][0] = -1;
        break;
      }
  for (int by = 1; by < brows; ++by)
    for (int bx = bcols - 1; bx >= 0; --bx)
      if (peel(by, bx)) {
        sums[by][bcols - 1] = -1;
        break;
      }
  for (int bx = 1; bx <= bcols - 2; ++bx)
    for (int by = brows - 1; by >= 0; --by)
      if (peel(by, bx)) {
        sums[brows - 1][bx] = -1;
        break;
      }
  return 1;
}

}  // namespace capan
