/*
 * Finds minutia candidates on the outlines of a 0/255 image. minuTraceContours scans every fourth
 * row for an unvisited left edge, follows its outline with Step, marking it 2, and slides a window
 * of 18 points before and 18 after each outline point; where the reversed directions after agree
 * with those before, the outline turns back, and Report keeps the point when minuLineDirection
 * finds the two arms nearly parallel.
 */
#include <cmath>
#include <cstdlib>
#include <vector>

#include "extract.h"

namespace capan {
namespace {

constexpr int kBufferPoints = 18000;
// Leaves room for the 36 points a closed trace appends after its end: 17963 + 36 < 18000.
constexpr int kTracePoints = 17963;
constexpr int kArm = 18;
constexpr int kShortTrace = 36;
constexpr int kTurnThreshold = 31;

int Sign(double v) { return v < 0 ? -1 : 1; }
int Round0(double v) { return static_cast<int>(v + 0.5); }

struct Plane {
  uint8_t** img;
  int cols, rows;
  // Pixels outside the image count as background.
  uint8_t At(int x, int y) const { return x < 0 || y < 0 || x >= cols || y >= rows ? 0 : img[y][x]; }
};

// One step of the outline with the background on its left.
bool Step(const Plane& pl, int& x, int& y, int& d) {
  int k0 = (d + 5) % 8;
  if (k0 == 0) k0 = 8;
  for (int k = k0; k < k0 + 8; ++k) {
    const int a = k % 8, b = (k + 7) % 8;
    if (pl.At(x + kStepX[a], y + kStepY[a]) != 0 && pl.At(x + kStepX[b], y + kStepY[b]) == 0) {
      x += kStepX[a];
      y += kStepY[a];
      d = a;
      return true;
    }
  }
  return false;
}

// Code difference wrapped to -3..4: Delta(0, 7) = 1 and Delta(7, 0) = -1.
int Delta(int a, int b) {
  int d = a - b;
  if (d > 4) d -= 8;
  if (d < -3) d += 8;
  return d;
}

struct Detector {
  const ContourPoint* pts;
  MinuCandidate* out;
  int& found;

  int Deg(double rad) const { return static_cast<int>(rad * 180 / M_PI); }

  void Report(int p) {
    int turn = 0;
    // Nine successive turns around p; a positive net turn gives type 1 with a 45-degree limit,
    // otherwise type 2 with 60.
    for (int i = p - 4; i <= p + 4; ++i) turn += Delta(pts[i].dir, pts[i - 1].dir);
    const bool ending = turn >= 1;
    const int limit = ending ? 45 : 60;
    const int a1 = Deg(minuLineDirection(pts + p - kArm, kArm));
    const int a2 = Deg(minuLineDirection(pts + p, kArm));
    // The following arm is reversed, so a1 and a2r agree when the outline doubles back: a1 = 90
    // and a2 = -90 give a2r = 90 and diff 0.
    const int a2r = a2 < 1 ? a2 + 180 : a2 - 180;
    int diff = std::abs(a1 - a2r);
    if (diff > 180) diff = 360 - diff;
    if (diff >= limit) return;
    MinuCandidate& c = out[found++];
    c = MinuCandidate{};
    c.x = pts[p].x;
    c.y = pts[p].y;
    c.type = ending ? 1 : 2;
    const double angle = minuLineDirection(pts + p - kArm, 2 * kArm);
    c.angle = static_cast<float>(angle);
    // Angle in eighths of a turn, plus 6 and rounded: angle 0 gives 8 + 6.5 = 14.5, code 6; angle
    // pi/2 gives 10 + 6.5, code 0.
    c.dir = static_cast<uint16_t>(static_cast<int>((angle + 6.283185) * 1.273239 + 6.5) % 8);
  }
};

}  // namespace

// Fits the principal axis of the first m points (at most 60, at least 1) and returns its heading
// in -pi..pi, the slope's size with signs from the middle point towards the last.
double minuLineDirection(const ContourPoint* pts, int m) {
  if (m > 60) m = 60;
  double sx = 0, sy = 0;
  for (int i = 0; i < m; ++i) {
    sx += pts[i].x;
    sy += pts[i].y;
  }
  const int mx = static_cast<int>(sx / m + 0.5), my = static_cast<int>(sy / m + 0.5);
  int64_t cxx = 0, cxy = 0, cyy = 0;
  for (int i = 0; i < m; ++i) {
    const int dx = static_cast<int16_t>(pts[i].x - mx), dy = static_cast<int16_t>(pts[i].y - my);
    cxx += dx * dx;
    cxy += dx * dy;
    cyy += dy * dy;
  }
  const int64_t t = cxx + cyy;
  const int64_t disc = (cxx - cyy) * (cxx - cyy) + 4 * cxy * cxy;  // t^2 - 4 det, exact
  const double lambda = (t - std::sqrt(static_cast<double>(disc))) / 2;
  float slope;
  if (cxx == static_cast<int64_t>(lambda)) slope = 1000000.0f;
  else slope = static_cast<float>(-static_cast<double>(cxy) / (lambda - cxx));
  const float b = static_cast<float>(my - mx * static_cast<double>(slope));
  const ContourPoint& mid = pts[m / 2];
  const ContourPoint& last = pts[m - 1];
  int hx, hy;
  if (std::fabs(slope) <= 1) {
    hy = Sign(std::abs(Round0(slope * last.x + b)) - mid.y);
    hx = Sign(static_cast<double>(last.x) - mid.x);
  } else {
    hy = Sign(static_cast<double>(last.y) - mid.y);
    hx = Sign(std::abs(Round0((last.y - b) / slope)) - mid.x);
  }
  return std::atan2(std::fabs(slope) * hy, hx);
}

int minuTraceContours(uint8_t** img, int cols, int rows, MinuCandidate* out, int max) {
  std::vector<ContourPoint> pts(kBufferPoints);
  int found = 0;
  Detector det{pts.data(), out, found};
  const Plane plane{img, cols, rows};
  const long stepLimit = 8L * rows * cols;  // every (pixel, direction) state once
  for (int y = 1; y < rows - 1 && found < max; y += 4) {
    for (int x = 1; x <= cols - 2 && found < max; ++x) {
      // Only a 255 pixel with background on its left starts an outline; traced pixels, now 2 or 1,
      // never start another.
      if (img[y][x] != 255 || img[y][x - 1] != 0) continue;
      int n = 0;
      bool overlong = false;
      int cx = x, cy = y, d = 2;
      pts[n++] = {static_cast<uint16_t>(cx), 2, static_cast<uint16_t>(cy)};
      for (long steps = 0;; ++steps) {
        img[cy][cx] = 2;
        Step(plane, cx, cy, d);
        const ContourPoint pt{static_cast<uint16_t>(cx), static_cast<int8_t>(d), static_cast<uint16_t>(cy)};
        if (n < kTracePoints) pts[n++] = pt;
        else {
          pts[n - 1] = pt;
          overlong = true;
        }
        // An isolated pixel: Step finds no move, the position stays at the start and the loop
        // ends.
        if ((cx == x && cy == y) || steps >= stepLimit) break;
      }
      pts[0].dir = pts[n - 1].dir;
      if (n <= kShortTrace) {
        // Outlines of 36 points or fewer are repainted 1, so the border check, which looks for 2,
        // ignores them.
        for (int i = 0; i < n; ++i) img[pts[i].y][pts[i].x] = 1;
        continue;
      }
      int last;
      if (!overlong) {
        // The first 36 points follow the end again, so points near the start get full windows at
        // positions n..n+17.
        for (int i = 0; i < kShortTrace; ++i) pts[n + i] = pts[1 + i];
        last = n + kArm - 1;
      } else {
        last = n - kArm - 1;
      }
      // Sliding histogram of the arriving codes and the reversed leaving codes.
      int h[8] = {};
      const int p0 = kArm;
      for (int i = p0 - kArm; i < p0; ++i) ++h[pts[i].dir & 7];
      for (int i = p0 + 1; i <= p0 + kArm; ++i) ++h[(pts[i].dir + 4) & 7];
      bool inRun = false, held = false;
      int runStart = 0, peak = 0, first = 0, lastPeak = 0;
      int heldPos = 0, heldPeak = 0;
      for (int p = p0; p <= last && found < max; ++p) {
        if (p > p0) {
          --h[pts[p - kArm - 1].dir & 7];
          ++h[pts[p - 1].dir & 7];
          --h[(pts[p].dir + 4) & 7];
          ++h[(pts[p + kArm].dir + 4) & 7];
        }
        int mval = 0;
        for (int k = 0; k < 8; ++k) {
          const int v = h[(k + 7) & 7] + h[k] + h[(k + 1) & 7];
          if (v > mval) mval = v;
        }
        if (mval >= kTurnThreshold) {
          if (!inRun) {
            inRun = true;
            runStart = p;
            peak = mval;
            first = lastPeak = p;
          } else if (mval > peak) {
            peak = mval;
            first = lastPeak = p;
          } else if (mval == peak) {
            lastPeak = p;
          }
        } else if (inRun) {
          inRun = false;
          const int pos = (first + lastPeak) / 2;
          // A run beginning at the first position may be the tail of a corner that wraps round to
          // the end, so it is held until the end is known.
          if (runStart == p0) {
            held = true;
            heldPos = pos;
            heldPeak = peak;
          } else {
            det.Report(pos);
          }
        }
      }
      if (found < max) {
        // Held and final run are then one corner split by the wrap, reported once at the part with
        // the higher peak, the final one on a tie.
        if (inRun) det.Report(held && heldPeak > peak ? heldPos : (first + lastPeak) / 2);
        else if (held) det.Report(heldPos);
      }
    }
  }
  return found;
}

}  // namespace capan
