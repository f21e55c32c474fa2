#include "filters.h"

namespace capan {
namespace {

struct Probe {
  uint8_t** img;
  int cols, rows;
  bool paint;

  bool Inside(int x, int y) const { return x >= 1 && x <= cols - 1 && y >= 1 && y <= rows - 1; }
  // Tests one pixel for an outline (2); paints it when asked and not found.
  bool Test(int x, int y) const {
    if (img[y][x] == 2) return true;
    if (paint) img[y][x] = 255;
    return false;
  }
};

// Walks one side from (x, y) by (sx, sy) for `steps` steps, testing after each step
// (or first at the start when `testStart`); `diagonal` also tests the right neighbour.
bool SearchSide(const Probe& pr, int x, int y, int sx, int sy, int steps, bool testStart, bool diagonal) {
  for (int k = testStart ? 0 : 1; k <= steps; ++k) {
    const int px = x + k * sx, py = y + k * sy;
    if (!pr.Inside(px, py) || (diagonal && !pr.Inside(px + 1, py))) return false;
    if (pr.Test(px, py)) return true;
    if (diagonal && pr.Test(px + 1, py)) return true;
  }
  return false;
}

}  // namespace

// Keeps a candidate only when ridge outlines flank it on both sides a ridge
// period ahead and the point a little ahead of it lies in the foreground.
int minuBorderCheck(uint8_t** img, int cols, int rows, MinuCandidate* c, int n, double boundAdjust, int boundFlag,
                    uint8_t** grid, int block, const AlgParams& p) {
  const int period = p.ridgeA + p.ridgeB;
  // The search never leaves the image, so a longer limit than its size changes
  // nothing; a negative one searches no pixel.
  const double reach = period * boundAdjust + 0.5;
  const int limit = reach >= 65536 ? 65536 : (reach > -65536 ? static_cast<int>(reach) : -65536);
  const Probe pr{img, cols, rows, boundFlag != 0};
  int deleted = 0;
  for (int i = 0; i < n; ++i) {
    MinuCandidate& m = c[i];
    if (m.type == 0) continue;
    const int d = m.dir & 7;
    const int ux = kStepX[d], uy = kStepY[d];
    const int xp = m.x + period * ux, yp = m.y + period * uy;
    bool keep = false;
    if (pr.Inside(xp, yp)) {
      bool first = false, second = false;
      if (d == 0 || d == 4) {
        first = SearchSide(pr, xp, yp, -1, 0, limit, true, false);
        second = SearchSide(pr, xp + 1, yp, 1, 0, limit - 1, true, false);
      } else if (d == 2 || d == 6) {
        first = SearchSide(pr, xp, yp, 0, -1, limit, true, false);
        second = SearchSide(pr, xp, yp + 1, 0, 1, limit - 1, true, false);
      } else {
        const int sy1 = (d == 1 || d == 5) ? -1 : 1;
        first = SearchSide(pr, xp, yp, -1, sy1, limit, false, true);
        second = SearchSide(pr, xp + 1, yp + 1, 1, -sy1, limit - 1, false, true);
      }
      if (first && second) {
        const int qx = m.x + p.aheadDist * ux, qy = m.y + p.aheadDist * uy;
        keep = pr.Inside(qx, qy) && grid[qy / block][qx / block] != kBackground;
      }
    }
    if (!keep) {
      m.type = 0;
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace capan
