// Walking, erasing and drawing on the skeleton, shared by the repair filters.
// Moves are numbered 1 up-left, 2 up, 3 up-right, 4 left, 5 right, 6 down-left,
// 7 down, 8 down-right; that is also the fixed neighbour order.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

struct Pos {
  int x = 0, y = 0;
  bool operator==(const Pos&) const = default;
};

struct FollowResult {
  bool found = false;
  Pos at;
};

class SkeletonWalker {
 public:
  explicit SkeletonWalker(Plane& s) : s_(s) {}

  static int Dx(int move);
  static int Dy(int move);
  static int Reverse(int move) { return 9 - move; }
  static bool Outside(Pos p) { return p.x <= 0 || p.y <= 0 || p.x >= kW || p.y >= kH; }

  uint8_t At(Pos p) const { return s_.get(p.x, p.y); }
  void Set(Pos p, uint8_t v) {
    if (p.x >= 0 && p.y >= 0 && p.x < kW && p.y < kH) s_.at(p.x, p.y) = v;
  }
  // Number of non-zero neighbours.
  int N(Pos p) const;
  // True when the neighbour in direction `move` is non-zero.
  bool Has(Pos p, int move) const { return At({p.x + Dx(move), p.y + Dy(move)}) != 0; }
  // The first set neighbour whose move is allowed after arriving with
  // `arrival`; 0 when there is none.
  int NextMove(Pos p, int arrival) const;
  // A neighbour valued 3 in the fixed order, skipping the reverse of arrival; 0 if none.
  int CandidateNeighbour(Pos p, int arrival) const;

  FollowResult FollowToCandidate(Pos start, int arrival) const;
  Pos FollowForDirection(Pos start, int arrival) const;
  // Angle in degrees of the ending e pointing into its ridge.
  double EndingAngle(Pos e) const;
  void ErasePath(Pos start, int arrival, Pos target);
  void DrawLine(Pos a, Pos b);
  // After a line: an end pixel becomes 0 at a corner, else 1.
  void SettleEnd(Pos p);

 private:
  Plane& s_;
};

// atan2 in degrees of (dy up, dx); with dx = 0: 90 when dy is positive, else -90.
double AngleOf(int dyUp, int dx);
// |a - b| folded into 0..180.
double AngularDifference(double a, double b);

}  // namespace ridge::ext
