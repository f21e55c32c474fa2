/*
 * Repairs a thinned ridge image and prunes its candidate list. RepairSkeleton marks each candidate
 * pixel with 3 through a SkeletonWalker on the plane, then joins endings (N = 1) and closes loops
 * at branch points (N = 3). A later pass cuts bridges, after which the list is filtered and
 * thinned, short gaps are bridged and the image returns to 0/1. The join, loop and bridge steps
 * and the list filter all test for the mark 3.
 */
#include "ext/repair.h"

#include <cmath>

#include "ext/skeleton_ops.h"

namespace ridge::ext {
namespace {

struct Repair {
  explicit Repair(Plane& s) : s(s), w(s) {}
  Plane& s;
  SkeletonWalker w;

  // A candidate with N = 2 whose neighbours lie in direction 2 or 7 together with 4 or 5 is set to
  // 0 instead, so no later step treats it.
  void Mark(const Candidate& c) {
    const Pos p{c.x, c.y};
    w.Set(p, 3);
    if (w.N(p) != 2) return;
    if (w.Has(p, 2)) {
      if (w.Has(p, 5)) w.Set(p, 0);
      if (w.Has(p, 4)) w.Set(p, 0);
    }
    if (w.Has(p, 7)) {
      if (w.Has(p, 5)) w.Set(p, 0);
      if (w.Has(p, 4)) w.Set(p, 0);
    }
  }

  // Returns true when a branch leaving p reaches e as its first candidate, which keeps JoinEnding
  // from linking two ends of one ridge.
  bool OnSameRidge(Pos p, Pos e) const {
    for (int m = 1; m <= 8; ++m) {
      if (!w.Has(p, m)) continue;
      const FollowResult f = w.FollowToCandidate({p.x + w.Dx(m), p.y + w.Dy(m)}, m);
      if (f.found && f.at == e) return true;
    }
    return false;
  }

  void JoinEnding(Pos e) {
    struct Partner {
      Pos p;
      double d;
    };
    Partner partners[kJoinMaxPartners];
    int count = 0;
    const double a = w.EndingAngle(e);
    for (int dx = kJoinWindowLow; dx <= kJoinWindowHigh && count < kJoinMaxPartners; ++dx)
      for (int dy = kJoinWindowLow; dy <= kJoinWindowHigh && count < kJoinMaxPartners; ++dy) {
        const Pos p{e.x + dx, e.y + dy};
        if ((dx == 0 && dy == 0) || p.x < 0 || p.y < 0 || p.x >= kW || p.y >= kH) continue;
        if (w.At(p) != 3 || w.N(p) != 1) continue;
        if (OnSameRidge(p, e)) continue;
        const double b = w.EndingAngle(p);
        const double span = std::fabs(b - a);
        // Example: a = 10 with b = 190 gives a span of 180 and passes, while b = 40 gives 30 and
        // is skipped.
        if (span < kJoinMinSpan || span > kJoinMaxSpan) continue;
        const double c = dx == 0 ? (dy <= 0 ? 90.0 : -90.0) : AngleOf(-dy, dx);
        const double d = std::fabs(c - b);
        // Keeps c within 60 of b either way round the circle: d of 20 or 340 passes, 180 fails.
        if (d > kJoinContinuation && d < 360 - kJoinContinuation) continue;
        partners[count++] = {p, AngularDifference(c, b)};
      }
    if (count == 0) return;
    int best = 0;
    for (int i = 1; i < count; ++i)
      if (partners[i].d < partners[best].d) best = i;
    const Pos p = partners[best].p;
    w.DrawLine(e, p);
    w.SettleEnd(p);
    w.SettleEnd(e);
  }

  struct Branch {
    Pos start;
    int arrival = 0;
    FollowResult found;
    Pos end;
  };

  // When two of b's branches end at the same candidate they enclose a loop, so both paths are
  // erased and b is joined to that candidate by one line. Pairs are tried as (0,1), (1,2), (0,2).
  void CloseLoop(Pos b) {
    Branch branches[3];
    int count = 0;
    for (int m = 1; m <= 8 && count < 3; ++m) {
      if (!w.Has(b, m)) continue;
      const Pos q{b.x + w.Dx(m), b.y + w.Dy(m)};
      const FollowResult f = w.FollowToCandidate(q, m);
      if (f.found) branches[count++] = {q, m, f, {}};
    }
    if (count < 2) return;
    int i = -1, j = -1;
    if (branches[0].found.at == branches[1].found.at) {
      i = 0, j = 1;
    } else if (count == 3 && branches[1].found.at == branches[2].found.at) {
      i = 1, j = 2;
    } else if (count == 3 && branches[0].found.at == branches[2].found.at) {
      i = 0, j = 2;
    } else {
      return;
    }
    const Pos target = branches[i].found.at;
    w.ErasePath(branches[i].start, branches[i].arrival, target);
    w.ErasePath(branches[j].start, branches[j].arrival, target);
    w.Set(b, 0);
    w.DrawLine(b, target);
    w.SettleEnd(b);
    w.SettleEnd(target);
  }

  void CutBridge(Pos b) {
    Branch br[3];
    int count = 0;
    for (int m = 1; m <= 8 && count < 3; ++m) {
      if (!w.Has(b, m)) continue;
      const Pos q{b.x + w.Dx(m), b.y + w.Dy(m)};
      br[count++] = {q, m, w.FollowToCandidate(q, m), w.FollowForDirection(q, m)};
    }
    if (count < 3) return;
    double angle[3];
    bool f[3];
    for (int k = 0; k < 3; ++k) {
      angle[k] = AngleOf(b.y - br[k].end.y, br[k].end.x - b.x);
      f[k] = br[k].found.found && w.N(br[k].found.at) == 3;
    }
    const double d01 = AngularDifference(angle[0], angle[1]);
    const double d12 = AngularDifference(angle[1], angle[2]);
    const double d20 = AngularDifference(angle[2], angle[0]);
    int p = 0, q = 1;
    double closest = d01;
    if (d12 < closest) p = 1, q = 2, closest = d12;
    if (d20 < closest) p = 2, q = 0, closest = d20;
    // A pair of branches within 40 of each other leaves the bifurcation alone.
    if (closest <= kBridgeClosePair) return;
    // f[k] marks a branch that reaches another candidate with N = 3. A clear case clears both
    // flags of the closest pair, so the test below returns and nothing is cut.
    const bool clear = ((!f[0] && f[1] && f[2]) || (f[0] && !f[1] && f[2])) ? d12 > kBridgeStraight
                       : (f[0] && f[1] && !f[2])                          ? d01 > kBridgeStraight
                                                                          : false;
    if (clear) f[p] = f[q] = false;
    if (f[p] == f[q]) return;
    // When exactly one branch of the closest pair leads to another bifurcation, that path is
    // erased and both of its ends become plain 1 pixels.
    const Branch& cut = f[p] ? br[p] : br[q];
    w.ErasePath(cut.start, cut.arrival, cut.found.at);
    w.Set(cut.found.at, 1);
    w.Set(b, 1);
  }

  // Takes the nearest set pixel in a 16 x 16 window whose direction lies in the half-open cone -5
  // <= r < 5 around the ending angle, after wrapping r into -180..180; for example, r = 358 wraps
  // to -2 and qualifies.
  bool BridgeGap(Pos e) {
    const double a = w.EndingAngle(e);
    bool found = false;
    Pos best;
    int bestDistance = 0;
    for (int dx = kGapWindowLow; dx <= kGapWindowHigh; ++dx)
      for (int dy = kGapWindowLow; dy <= kGapWindowHigh; ++dy) {
        const Pos p{e.x + dx, e.y + dy};
        if ((dx == 0 && dy == 0) || p.x < 0 || p.y < 0 || p.x >= kW || p.y >= kH) continue;
        if (!w.At(p)) continue;
        double r = AngleOf(dy, -dx) - a;
        if (r > 180) r -= 360;
        if (r < -180) r += 360;
        if (r < kGapConeLow || r >= kGapConeHigh) continue;
        const int distance = dx * dx + dy * dy;
        if (!found || distance < bestDistance) {
          found = true;
          best = p;
          bestDistance = distance;
        }
      }
    if (!found) return false;
    w.DrawLine(e, best);
    w.SettleEnd(best);
    w.SettleEnd(e);
    return true;
  }

  // Keeps the candidates whose pixel is 3 and that end or branch a ridge.
  void KeepEndingsAndBranches(CandidateList& list) const {
    for (Candidate& c : list) {
      const Pos p{c.x, c.y};
      const int n = w.N(p);
      if (w.At(p) != 3 || (n != 1 && n != 3)) c.present = false;
    }
    Compact(list);
  }

  // Drops the earlier candidate of any pair within 8 on both axes. In a chain a, b, c where only
  // neighbouring pairs are that close, only c stays.
  void RemoveCrowded(CandidateList& list) const {
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t j = i + 1; j < list.size(); ++j)
        if (list[j].present && std::abs(list[i].x - list[j].x) <= kCrowdDistance &&
            std::abs(list[i].y - list[j].y) <= kCrowdDistance) {
          list[i].present = false;
          break;
        }
    Compact(list);
  }

  void FinalImage() {
    for (auto& v : s.px)
      if (v) v = 1;
    // The marks 3 have already become 1 above; this step clears set pixels with N = 0.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (s.at(x, y) && w.N({x, y}) == 0) s.at(x, y) = 0;
  }
};

}  // namespace

void RepairSkeleton(Plane& skeleton, CandidateList& list) {
  Repair r(skeleton);
  // Every candidate is marked before any join, because JoinEnding finds its partners by their mark
  // 3.
  for (const Candidate& c : list) r.Mark(c);
  for (const Candidate& c : list) {
    const Pos p{c.x, c.y};
    if (r.w.At(p) != 3) continue;
    const int n = r.w.N(p);
    if (n == 1) r.JoinEnding(p);
    else if (n == 3) r.CloseLoop(p);
  }
  for (const Candidate& c : list) {
    const Pos p{c.x, c.y};
    if (r.w.At(p) == 3 && r.w.N(p) == 3) r.CutBridge(p);
  }
  r.KeepEndingsAndBranches(list);
  r.RemoveCrowded(list);
  r.KeepEndingsAndBranches(list);
  for (Candidate& c : list) {
    const Pos p{c.x, c.y};
    if (r.w.N(p) == 1 && r.BridgeGap(p)) c.present = false;
  }
  Compact(list);
  r.FinalImage();
}

}  // namespace ridge::ext
