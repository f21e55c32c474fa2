/*
 * Deletes false minutia candidates in place and returns how many it deleted. minuPostProcess sorts
 * the candidates by row, then by column, so that minuWindow can bound each neighbour search. It
 * then runs three passes: close type-1 pairs at roughly opposite angles, type-2 candidates whose
 * rays along non-zero pixels all end within a cost budget, and type-2 pairs joined by an
 * all-non-zero line. Each pass marks with a negative type, which later passes skip, and only the
 * last loop turns the marks into type 0.
 */
#include <cmath>
#include <cstdlib>
#include <utility>

#include "filters.h"

namespace capan {
namespace {

// Knight-move steps next to a direction: counter-clockwise and clockwise of it.
constexpr int kKnightCcw[8][2] = {{-1, -2}, {1, -2}, {2, -1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}, {-2, -1}};
constexpr int kKnightCw[8][2] = {{1, -2}, {2, -1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}, {-2, -1}, {-1, -2}};

struct Ray {
  int dx, dy, cost;
};

bool Inside(int x, int y, int cols, int rows) { return x >= 0 && y >= 0 && x < cols && y < rows; }

// Casts the five rays from (x, y); false when one runs over the budget. `endX`,
// `endY`, `endCost` receive the end of the costliest ray (the first on ties).
bool CastRays(uint8_t** img, int cols, int rows, int x, int y, int dir, int startCost, int budget, int& endX,
              int& endY, int& endCost) {
  // The five rays are the direction, its two neighbours on the 8-step circle and the two knight
  // moves beside it. A step costs 14 in odd directions, 10 in even ones and 17 for a knight move.
  const int d1 = (dir + 1) % 8, d7 = (dir + 7) % 8;
  auto unit = [](int d) { return Ray{kStepX[d], kStepY[d], d % 2 ? 14 : 10}; };
  const Ray rays[5] = {unit(dir), unit(d1), unit(d7), {kKnightCcw[dir][0], kKnightCcw[dir][1], 17},
                       {kKnightCw[dir][0], kKnightCw[dir][1], 17}};
  for (int i = 0; i < 5; ++i) {
    int px = x, py = y, cost = startCost;
    for (;;) {
      const int nx = px + rays[i].dx, ny = py + rays[i].dy;
      // A ray stops before the first zero pixel or the border, and the budget counts startCost as
      // well.
      if (!Inside(nx, ny, cols, rows) || img[ny][nx] == 0) break;
      px = nx;
      py = ny;
      cost += rays[i].cost;
      if (cost > budget) return false;
    }
    if (i == 0 || cost > endCost) {
      endX = px;
      endY = py;
      endCost = cost;
    }
  }
  return true;
}

}  // namespace

// Needs c sorted by y. Each bound stops on the first candidate more than r rows away, and that
// candidate stays inside [lo, hi], so callers recheck distance. With n = 1, i = 0 gives lo = 1 and
// hi = -1, an empty window.
void minuWindow(const MinuCandidate* c, int n, int i, int r, int& lo, int& hi) {
  if (i == 0) {
    lo = 1;
  } else {
    lo = i - 1;
    while (lo > 0 && c[i].y - c[lo].y <= r) --lo;
  }
  if (i >= n - 2) {
    hi = n - 2;
  } else {
    hi = i + 1;
    while (hi < n - 1 && c[hi].y - c[i].y <= r) ++hi;
  }
}

// True only when no ray of either round exceeds the budget. The second round starts at the first
// round's costliest end and carries its cost, so a first end at 60 of a 90 budget leaves 30 for
// each second-round ray.
bool minuRayFindsSpur(uint8_t** img, int cols, int rows, int x, int y, int dir, int budget) {
  int ex = x, ey = y, cost = 0;
  if (!CastRays(img, cols, rows, x, y, dir, 0, budget, ex, ey, cost)) return false;
  int fx = ex, fy = ey, fcost = 0;
  return CastRays(img, cols, rows, ex, ey, dir, cost < 1 ? 1 : cost, budget, fx, fy, fcost);
}

// Counts switches between zero and non-zero pixels along a Bresenham-style path, plus one when the
// start is zero, so 0 means every visited pixel is non-zero; non-zero, zero, non-zero gives 2.
int minuLineCount(uint8_t** img, int x1, int y1, int x2, int y2) {
  const int adx = std::abs(x2 - x1), ady = std::abs(y2 - y1);
  const int sx = x2 > x1 ? 1 : -1, sy = y2 > y1 ? 1 : -1;
  int ax = adx, ay = ady;
  int x = x1, y = y1;
  bool prev = img[y][x] != 0;
  int changes = prev ? 0 : 1;
  for (int steps = 0; (x != x2 || y != y2) && steps <= adx + ady; ++steps) {
    if (ay <= ax) {
      if (x != x2) x += sx;
      ay += ady;
      if (ay >= ax) {
        if (y != y2) y += sy;
        ax += adx;
      }
    } else {
      if (y != y2) y += sy;
      ax += adx;
    }
    const bool now = img[y][x] != 0;
    if (now != prev) ++changes;
    prev = now;
  }
  return changes;
}

// Returns 0 when the directions are at most one step apart after folding, so 7 and 0 differ by 1.
// Otherwise returns 1 when j lies ahead of i: in a half-plane for even directions and a quadrant
// for odd ones, boundaries included.
int minuFacing(const MinuCandidate& i, const MinuCandidate& j) {
  int diff = std::abs(static_cast<int>(i.dir) - static_cast<int>(j.dir));
  if (diff > 4) diff = 8 - diff;
  if (diff < 2) return 0;
  const int dx = j.x - i.x, dy = j.y - i.y;
  bool ahead = false;
  switch (i.dir) {
    case 0: ahead = dy <= 0; break;
    case 1: ahead = dx >= 0 && dy <= 0; break;
    case 2: ahead = dx >= 0; break;
    case 3: ahead = dx >= 0 && dy >= 0; break;
    case 4: ahead = dy >= 0; break;
    case 5: ahead = dx <= 0 && dy >= 0; break;
    case 6: ahead = dx <= 0; break;
    default: ahead = dx <= 0 && dy <= 0; break;
  }
  return ahead ? 1 : 0;
}

// Sorts the candidates by (y, x) and deletes broken-ridge ending pairs, spurs and
// bridged bifurcation pairs. Returns the number deleted.
int minuPostProcess(uint8_t** img, int cols, int rows, MinuCandidate* c, int n, const AlgParams& p) {
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j)
      if (c[j].y < c[best].y || (c[j].y == c[best].y && c[j].x < c[best].x)) best = j;
    if (best != i) std::swap(c[i], c[best]);
  }
  const int period = p.ridgeA + p.ridgeB;
  const int r1 = period * p.pairRadius;
  const int r2 = period * p.nearRadius;

  for (int i = 0; i < n; ++i) {
    if (c[i].type != 1) continue;
    int lo, hi;
    minuWindow(c, n, i, r1, lo, hi);
    int best = -1, bestDist = 0, found = 0;
    for (int j = lo; j <= hi && found < 21; ++j) {
      if (j == i || c[j].type != 1) continue;
      const int dx = std::abs(c[j].x - c[i].x), dy = std::abs(c[j].y - c[i].y);
      if (dx > r1 || dy > r1) continue;
      // Degrees minus 180. Angles 3.2 and 0.1 give about -2.4 and are kept, while the reverse
      // order gives about -357.6 and is skipped from this side.
      const double deg = (static_cast<double>(c[i].angle) - c[j].angle) * 57.29577951308239 - 180;
      if (std::abs(static_cast<int>(deg)) >= 45) continue;
      ++found;
      if (best < 0 || dx + dy < bestDist) {
        best = j;
        bestDist = dx + dy;
      }
    }
    // Among up to 21 matches the nearest by dx + dy wins, the earliest on ties. Both are marked
    // only if that match is also strictly inside the r2 box.
    if (best >= 0 && std::abs(c[best].x - c[i].x) < r2 && std::abs(c[best].y - c[i].y) < r2) {
      c[i].type = -1;
      c[best].type = -1;
    }
  }
  const int budget = 10 * period;
  for (int i = 0; i < n; ++i)
    if (c[i].type == 2 && minuRayFindsSpur(img, cols, rows, c[i].x, c[i].y, c[i].dir, budget)) c[i].type = -2;

  for (int i = 0; i < n; ++i) {
    if (c[i].type != 2) continue;
    int lo, hi;
    minuWindow(c, n, i, r1, lo, hi);
    for (int j = lo; j <= hi; ++j) {
      if (j == i || c[j].type != 2) continue;
      const int dx = std::abs(c[j].x - c[i].x), dy = std::abs(c[j].y - c[i].y);
      bool bridged = false;
      // Within r2 an all-non-zero line is enough; out to r1 the pair must also get 0 from
      // minuFacing. The first bridge marks both and ends i's scan.
      if (dx <= r2 && dy <= r2) bridged = minuLineCount(img, c[i].x, c[i].y, c[j].x, c[j].y) == 0;
      else if (dx <= r1 && dy <= r1)
        bridged = minuLineCount(img, c[i].x, c[i].y, c[j].x, c[j].y) == 0 && minuFacing(c[i], c[j]) == 0;
      if (bridged) {
        c[i].type = -2;
        c[j].type = -2;
        break;
      }
    }
  }
  int deleted = 0;
  for (int i = 0; i < n; ++i)
    if (c[i].type < 0) {
      c[i].type = 0;
      ++deleted;
    }
  return deleted;
}

}  // namespace capan
