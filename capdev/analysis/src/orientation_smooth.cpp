/*
 * Smooths a grid of block direction codes, using w as a work grid. Codes 0..7 are directions, and
 * the passes treat any other value as having no direction. Pass 1 reads g and writes w, pass 2
 * rewrites w in place, and pass 3 writes the result back into g. minuFillOrientation then fills
 * border blocks and enclosed holes in g. Every loop stays within rows 0..brows-2 and columns
 * 0..bcols-2, and the passes change only rows 1..brows-3 and columns 1..bcols-3.
 */
#include "filters.h"

namespace capan {
namespace {

// Shortest signed step between two codes on the eight-direction circle: 7 becomes -1 and -6
// becomes 2.
int WrapCode(int d) {
  if (d > 4) return d - 8;
  if (d < -4) return d + 8;
  return d;
}

int Mod8(int v) { return ((v % 8) + 8) % 8; }

}  // namespace

// Smooths the block orientations in three passes, drops "no direction", fills the
// border and holes; returns the orientation quality q (1..100).
int minuSmoothOrientation(uint8_t** g, uint8_t** w, int bcols, int brows, const AlgParams& p) {
  if (bcols < 2 || brows < 2) return 1;
  // The border of w is copied so that passes 2 and 3 read filled cells there.
  for (int x = 0; x < bcols; ++x) {
    w[0][x] = g[0][x];
    w[brows - 2][x] = g[brows - 2][x];
  }
  for (int y = 0; y < brows; ++y) {
    w[y][0] = g[y][0];
    w[y][bcols - 2] = g[y][bcols - 2];
  }
  int n9 = 0, nd = 0;
  for (int y = 0; y <= brows - 2; ++y)
    for (int x = 0; x <= bcols - 2; ++x) {
      if (g[y][x] == kNoDirection) ++n9;
      else if (g[y][x] < 8) ++nd;
    }
  const int a = nd / 2;
  // Example: 200 directional blocks and 20 without direction give a = 100 and q = (80 * 100) / 120
  // = 66. The result always lies between 1 and 100.
  int q = a + n9 == 0 ? 1 : (a - n9) * 100 / (a + n9);
  if (q < 1) q = 1;

  // Pass 1: mean wrapped difference over the 3 x 3 neighbourhood; too few: mark c + 16.
  for (int y = 1; y <= brows - 3; ++y)
    for (int x = 1; x <= bcols - 3; ++x) {
      const int c = g[y][x];
      if (c >= 8) {
        w[y][x] = static_cast<uint8_t>(c);
        continue;
      }
      // The centre itself is counted, with a difference of 0.
      int sum = 0, n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (g[y + dy][x + dx] < 8) {
            sum += WrapCode(g[y + dy][x + dx] - c);
            ++n;
          }
      if (n >= p.smoothMin) {
        const double m = static_cast<double>(sum) / n;
        // The cast truncates toward zero. Centre 0 with six of its eight neighbours at 7 and the
        // rest at 0 gives sum -6, n 9 and m -0.67, so the code stays 0.
        w[y][x] = static_cast<uint8_t>(Mod8(static_cast<int>(m + 0.5) + c));
      } else {
        w[y][x] = static_cast<uint8_t>(c + 16);
      }
    }
  // Pass 2: resolve the marked blocks from their resolved neighbours, in place.
  for (int y = 1; y <= brows - 3; ++y)
    for (int x = 1; x <= bcols - 3; ++x) {
      const int v = w[y][x];
      // Any value above 9 is taken as a pass-1 mark, and subtracting 16 recovers its code.
      if (v <= 9) continue;
      const int c = v - 16;
      // Blocks earlier in this scan are already resolved and count as neighbours.
      int sum = 0, n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (!dx && !dy) continue;
          const int o = w[y + dy][x + dx];
          if (o < 8) {
            sum += WrapCode(o - c);
            ++n;
          }
        }
      if (n >= p.resolveMin) {
        const double m = static_cast<double>(sum) / n;
        w[y][x] = static_cast<uint8_t>(Mod8(static_cast<int>(m + 0.5) + c));
      } else {
        w[y][x] = kBackground;
      }
    }
  // Pass 3: blocks without a direction take the most frequent neighbour code.
  for (int y = 1; y <= brows - 3; ++y)
    for (int x = 1; x <= bcols - 3; ++x) {
      const int v = w[y][x];
      if (v != kBackground && v != kNoDirection) {
        g[y][x] = static_cast<uint8_t>(v);
        continue;
      }
      int hist[8] = {}, n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (!dx && !dy) continue;
          const int o = w[y + dy][x + dx];
          if (o < 8) {
            ++hist[o];
            ++n;
          }
        }
      if (n >= p.fillMin) {
        int best = 0;
        for (int k = 1; k < 8; ++k)
          if (hist[k] > hist[best]) best = k;
        g[y][x] = static_cast<uint8_t>(best);
      } else {
        g[y][x] = kBackground;
      }
    }
  for (int y = 0; y <= brows - 2; ++y)
    for (int x = 0; x <= bcols - 2; ++x)
      if (g[y][x] == kNoDirection) g[y][x] = kBackground;
  minuFillOrientation(g, bcols, brows);
  return q;
}

void minuFillOrientation(uint8_t** g, int bcols, int brows) {
  if (bcols < 4 || brows < 4) return;
  // A border block copies its inner neighbour, or the inner pair beside that neighbour when the
  // two agree. It becomes background if any of the three is background.
  auto fromInner = [](uint8_t self, uint8_t inner, uint8_t innerA, uint8_t innerB) -> uint8_t {
    (void)self;
    if (inner == kBackground || innerA == kBackground || innerB == kBackground) return kBackground;
    if (innerA == innerB) return innerA;
    return inner;
  };
  const int sideCols[2][2] = {{0, 1}, {bcols - 2, bcols - 3}};
  for (const auto& sc : sideCols) {
    const int col = sc[0], in = sc[1];
    for (int r = 1; r <= brows - 3; ++r) {
      const uint8_t b = g[r][col];
      // Non-background border blocks are always recomputed; a background one is filled only when
      // it lies between two non-background blocks along the side.
      if (b != kBackground || (g[r - 1][col] != kBackground && g[r + 1][col] != kBackground))
        g[r][col] = fromInner(b, g[r][in], g[r - 1][in], g[r + 1][in]);
    }
  }
  const int sideRows[2][2] = {{0, 1}, {brows - 2, brows - 3}};
  for (const auto& sr : sideRows) {
    const int row = sr[0], in = sr[1];
    for (int c = 1; c <= bcols - 3; ++c) {
      const uint8_t b = g[row][c];
      if (b != kBackground || (g[row][c - 1] != kBackground && g[row][c + 1] != kBackground))
        g[row][c] = fromInner(b, g[in][c], g[in][c - 1], g[in][c + 1]);
    }
  }
  // Holes: filled only when a direction exists in all four directions.
  for (int r = 1; r <= brows - 3; ++r)
    for (int c = 1; c <= bcols - 3; ++c) {
      if (g[r][c] != kBackground) continue;
      int down = -1, up = -1, right = -1, left = -1;
      // The downward search takes the farthest non-background block, while the other three
      // searches take the nearest.
      for (int y = r + 1; y <= brows - 2; ++y)
        if (g[y][c] != kBackground) down = y;  // the farthest
      for (int y = r - 1; y >= 0; --y)
        if (g[y][c] != kBackground) {
          up = y;
          break;
        }
      for (int x = c + 1; x <= bcols - 2; ++x)
        if (g[r][x] != kBackground) {
          right = x;
          break;
        }
      for (int x = c - 1; x >= 0; --x)
        if (g[r][x] != kBackground) {
          left = x;
          break;
        }
      if (down < 0 || up < 0 || right < 0 || left < 0) continue;
      // The nearest of the four wins, with ties going to down, then up, then right. For example,
      // at r 5 with down at 9 and up at 3, up is taken.
      int dist = down - r;
      uint8_t code = g[down][c];
      if (r - up < dist) {
        dist = r - up;
        code = g[up][c];
      }
      if (right - c < dist) {
        dist = right - c;
        code = g[r][right];
      }
      if (c - left < dist) code = g[r][left];
      // Filled holes count as found blocks for holes later in the scan.
      g[r][c] = code;
    }
}

}  // namespace capan
