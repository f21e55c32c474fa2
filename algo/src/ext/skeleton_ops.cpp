/*
 * Walks pixel by pixel along a one-pixel skeleton plane, where pixels valued 3 are candidates that
 * stop the walks. It edits the plane by erasing walked paths and by drawing straight lines of 1.
 * All walks share NextMove, which never turns back toward the pixel just left, and each walk is
 * bounded by a step count.
 */
#include "ext/skeleton_ops.h"

#include <cmath>

namespace ridge::ext {
namespace {

// Index 0 is the empty move and moves 1..8 follow the header's numbering, so Reverse (9 - move)
// maps each move to its opposite, e.g. 3 up-right to 6 down-left.
constexpr int kDx[9] = {0, -1, 0, 1, -1, 1, -1, 0, 1};
constexpr int kDy[9] = {0, -1, -1, -1, 0, 0, 1, 1, 1};
// The two compass neighbours of each move.
constexpr int kBeside[9][2] = {{0, 0}, {2, 4}, {1, 3}, {2, 5}, {1, 6}, {3, 8}, {4, 7}, {6, 8}, {7, 5}};

}  // namespace

int SkeletonWalker::Dx(int move) { return kDx[move]; }
int SkeletonWalker::Dy(int move) { return kDy[move]; }

int SkeletonWalker::N(Pos p) const {
  int n = 0;
  for (int m = 1; m <= 8; ++m) n += Has(p, m) ? 1 : 0;
  return n;
}

int SkeletonWalker::NextMove(Pos p, int arrival) const {
  const int back = Reverse(arrival);
  for (int m = 1; m <= 8; ++m) {
    // The pixel the walk came from and the two pixels beside it are skipped, so after arriving
    // with move 5 (right), moves 4, 1 and 6 are never taken.
    if (m == back || m == kBeside[back][0] || m == kBeside[back][1]) continue;
    if (Has(p, m)) return m;
  }
  return 0;
}

int SkeletonWalker::CandidateNeighbour(Pos p, int arrival) const {
  const int back = Reverse(arrival);
  for (int m = 1; m <= 8; ++m)
    if (m != back && At({p.x + kDx[m], p.y + kDy[m]}) == 3) return m;
  return 0;
}

FollowResult SkeletonWalker::FollowToCandidate(Pos p, int arrival) const {
  for (int i = 0; i < kFollowCandidateSteps; ++i) {
    if (Outside(p)) return {};
    if (At(p) == 3) return {true, p};
    if (int m = CandidateNeighbour(p, arrival)) return {true, {p.x + kDx[m], p.y + kDy[m]}};
    // At a dead end p stays put, and the remaining steps repeat the same checks until the walk
    // ends as not found.
    if (int m = NextMove(p, arrival)) {
      p = {p.x + kDx[m], p.y + kDy[m]};
      arrival = m;
    }
  }
  return {};
}

Pos SkeletonWalker::FollowForDirection(Pos p, int arrival) const {
  Pos end = p;
  for (int i = 0; i < kFollowDirectionSteps; ++i) {
    if (Outside(p)) break;
    // A candidate with exactly two neighbours lies inside a ridge and is walked through; any other
    // candidate stops the walk there.
    if (At(p) == 3 && N(p) != 2) return p;
    if (int m = CandidateNeighbour(p, arrival)) return {p.x + kDx[m], p.y + kDy[m]};
    // end trails p by one move, so leaving the image returns the last pixel inside it.
    end = p;
    if (int m = NextMove(p, arrival)) {
      p = {p.x + kDx[m], p.y + kDy[m]};
      arrival = m;
    }
  }
  return end;
}

double SkeletonWalker::EndingAngle(Pos e) const {
  int first = 8;
  // Takes the first set neighbour among moves 1..7 and falls back to move 8 when none is set.
  for (int m = 1; m <= 7; ++m)
    if (Has(e, m)) {
      first = m;
      break;
    }
  const Pos end = FollowForDirection({e.x + kDx[first], e.y + kDy[first]}, first);
  // Image y grows downward, hence e.y - end.y: an end 5 right and 5 up of e gives 45 degrees.
  return AngleOf(e.y - end.y, end.x - e.x);
}

void SkeletonWalker::ErasePath(Pos p, int arrival, Pos target) {
  for (int i = 0; i < kErasePathSteps; ++i) {
    if (Outside(p)) return;
    if (p == target) {
      Set(p, 0);
      return;
    }
    // The pixel next to a candidate is erased, but the candidate itself is kept.
    if (CandidateNeighbour(p, arrival)) {
      Set(p, 0);
      return;
    }
    Set(p, 0);
    if (int m = NextMove(p, arrival)) {
      p = {p.x + kDx[m], p.y + kDy[m]};
      arrival = m;
    }
  }
}

void SkeletonWalker::DrawLine(Pos a, Pos b) {
  if (a.x != b.x) {
    const double slope = static_cast<double>(b.y - a.y) / (b.x - a.x);
    // Shallow lines step along x and steep ones along y, so each step sets one pixel, with the
    // other coordinate truncated toward zero: from (0,0) to (4,2) the pixels set are (0,0), (1,0),
    // (2,1), (3,1) and (4,2).
    if (slope >= -1 && slope <= 1) {
      const int lo = a.x < b.x ? a.x : b.x, hi = a.x < b.x ? b.x : a.x;
      for (int x = lo; x <= hi; ++x) Set({x, static_cast<int>(std::trunc((x - a.x) * slope + a.y))}, 1);
      return;
    }
    const int lo = a.y < b.y ? a.y : b.y, hi = a.y < b.y ? b.y : a.y;
    for (int y = lo; y <= hi; ++y) Set({static_cast<int>(std::trunc((y - a.y) / slope + a.x)), y}, 1);
    return;
  }
  const int lo = a.y < b.y ? a.y : b.y, hi = a.y < b.y ? b.y : a.y;
  for (int y = lo; y <= hi; ++y) Set({a.x, y}, 1);
}

void SkeletonWalker::SettleEnd(Pos p) {
  const bool up = Has(p, 2), down = Has(p, 7), left = Has(p, 4), right = Has(p, 5);
  // With exactly two neighbours, one vertical and one horizontal, the end pixel forms a corner
  // that the diagonal between them already bridges, so it is cleared.
  const bool corner = N(p) == 2 && ((up && (left || right)) || (down && (left || right)));
  Set(p, corner ? 0 : 1);
}

double AngleOf(int dyUp, int dx) {
  // This also returns -90 when both dx and dyUp are 0.
  if (dx == 0) return dyUp > 0 ? 90.0 : -90.0;
  return std::atan2(static_cast<double>(dyUp), static_cast<double>(dx)) * kRadToDeg;
}

double AngularDifference(double a, double b) {
  double d = std::fabs(a - b);
  // For inputs in -180..180, 170 and -170 come out 20 apart.
  return d > 180 ? 360 - d : d;
}

}  // namespace ridge::ext
