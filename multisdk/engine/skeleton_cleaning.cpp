// Spur removal and minutia candidates on the labelled skeleton.
//
// Every trace walks along the skeleton from an ending, or from a bifurcation
// into one of its three branches, for a given number of pixels. Pass one
// erases what is shorter than the spur length: an ending's trace that meets a
// junction or another ending, and the shortest branch of a bifurcation that
// ends within that length (the branch is erased back to the junction, which
// is then judged again like a junction that lost a spur). Pass two does the
// same with the candidate lengths and keeps as candidates the endings and
// bifurcations whose traces run their length or reach the pixel of an earlier
// candidate. Each pass first checks every bifurcation, and again each one it
// is about to trace, since the erasures before may have changed it.
#include "skeleton_cleaning.h"

#include <algorithm>
#include <array>

#include "direction_tables.h"

namespace hollis {
namespace {

enum class End { kRanItsLength, kJunction, kEnding, kStopped, kCandidate };

struct Trace {
  std::vector<int> path;  // the pixels walked, the start included, a met junction not
  End end = End::kRanItsLength;
  int junction = -1;
};

bool IsJunction(uint8_t label) { return label == kBifurcation || label == kCrossing; }

// What a trace that steps onto a pixel of this label does there.
End Meets(uint8_t label) {
  return IsJunction(label) ? End::kJunction
         : label == kEnding    ? End::kEnding
         : label == kCandidate ? End::kCandidate
                               : End::kRanItsLength;
}

// Walks from `start` (through `first` when it is given) for up to
// `maxLength` steps, never onto a pixel of `avoid`. Where a pixel has several
// ways on, a junction or a candidate comes first, then a 4-neighbour, then a
// diagonal one.
Trace Walk(const Skeleton& s, int start, int first, int maxLength, const std::vector<int>& avoid) {
  Trace t;
  t.path.push_back(start);
  int current = start;
  auto step = [&](int next) {
    t.end = Meets(s.label[next]);
    if (t.end == End::kJunction)
      t.junction = next;
    else
      t.path.push_back(next);
    current = next;
    return t.end == End::kRanItsLength;
  };
  if (first >= 0 && !step(first)) return t;
  auto visited = [&](int i) {
    if (std::find(avoid.begin(), avoid.end(), i) != avoid.end()) return true;
    const size_t from = t.path.size() > 4 ? t.path.size() - 4 : 0;
    return std::find(t.path.begin() + from, t.path.end(), i) != t.path.end();
  };
  while (int(t.path.size()) <= maxLength) {
    const int y = current / s.W, x = current % s.W;
    int next = -1, rank = 99;
    for (int k = 0; k < 8; ++k) {
      const int yy = y + kNeighbourDy[k], xx = x + kNeighbourDx[k];
      if (!s.Set(yy, xx)) continue;
      const int i = yy * s.W + xx;
      if (visited(i)) continue;
      const int r = Meets(s.label[i]) == End::kJunction || Meets(s.label[i]) == End::kCandidate ? 0 : 1 + k % 2;
      if (r < rank) {
        rank = r;
        next = i;
      }
    }
    if (next < 0) {
      t.end = End::kStopped;
      return t;
    }
    if (!step(next)) return t;
  }
  return t;
}

// Direction (0..503) from one pixel towards another.
int RoughDirection(int fromY, int fromX, int toY, int toX) { return Atan2Steps(toY - fromY, toX - fromX); }

// A junction that lost a branch: still a bifurcation, or the label of its new
// neighbourhood, or cleared where the thinning rule (turned a quarter turn)
// would delete it.
void RecheckJunction(Skeleton& s, int i) {
  const int y = i / s.W, x = i % s.W;
  if (s.Classify(y, x) != kBifurcation && TurnedThinningDeletes()[s.Code(y, x)])
    s.Erase(i);
  else
    s.Relabel(i);
}

// An ending's trace that met a junction, an ending or nothing: the traced
// pixels go, and a met junction is judged again.
void EraseTrace(Skeleton& s, const Trace& t) {
  for (int i : t.path) s.Erase(i);
  if (t.end == End::kJunction) RecheckJunction(s, t.junction);
}

// The check every bifurcation gets before its branches are traced: one whose
// neighbourhood no longer makes a bifurcation is judged again, one beside
// another junction is merged with it into plain ridge, and one without
// exactly three set neighbours is plain ridge. Says whether it stays.
bool StaysBifurcation(Skeleton& s, int i) {
  const int y = i / s.W, x = i % s.W;
  if (s.Classify(y, x) != kBifurcation) {
    RecheckJunction(s, i);
    return false;
  }
  bool merged = false;
  for (int k = 0; k < 8; ++k) {
    const int yy = y + kNeighbourDy[k], xx = x + kNeighbourDx[k];
    if (s.Inside(yy, xx) && IsJunction(s.label[yy * s.W + xx])) {
      s.label[yy * s.W + xx] = kRidge;
      merged = true;
    }
  }
  if (merged || s.NeighbourCount(y, x) != 3) {
    s.label[i] = kRidge;
    return false;
  }
  return true;
}

// The three branches of a bifurcation, each traced for `length` steps.
std::array<Trace, 3> TraceBranches(const Skeleton& s, int i, int length) {
  const int y = i / s.W, x = i % s.W;
  std::vector<int> firsts;
  for (int k = 0; k < 8; ++k) {
    const int yy = y + kNeighbourDy[k], xx = x + kNeighbourDx[k];
    if (s.Set(yy, xx)) firsts.push_back(yy * s.W + xx);
  }
  std::array<Trace, 3> branches;
  for (size_t b = 0; b < branches.size(); ++b) {
    std::vector<int> others = firsts;
    others.erase(others.begin() + b);
    branches[b] = Walk(s, i, firsts[b], length, others);
  }
  return branches;
}

// Dissolves a bifurcation one of whose branches ends within its trace: the
// shortest such branch is erased back to the junction, which is judged
// again. Says whether it did.
bool DissolveShortBranch(Skeleton& s, int i, const std::array<Trace, 3>& branches) {
  const Trace* shortest = nullptr;
  for (const Trace& t : branches)
    if ((t.end == End::kEnding || t.end == End::kStopped) && (!shortest || t.path.size() < shortest->path.size()))
      shortest = &t;
  if (!shortest) return false;
  for (size_t k = 1; k < shortest->path.size(); ++k) s.Erase(shortest->path[k]);
  RecheckJunction(s, i);
  return true;
}

// Each pass begins by checking every bifurcation, so that no trace meets a
// clump of junction pixels.
void CheckBifurcations(Skeleton& s) {
  for (int i = 0; i < s.W * s.H; ++i)
    if (s.label[i] == kBifurcation) StaysBifurcation(s, i);
}

void EndingsPassOne(Skeleton& s, const LengthAt& spur) {
  for (int i = 0; i < s.W * s.H; ++i) {
    if (s.label[i] != kEnding) continue;
    const Trace t = Walk(s, i, -1, spur(i / s.W, i % s.W), {});
    if (t.end != End::kRanItsLength) EraseTrace(s, t);
  }
}

void BifurcationsPassOne(Skeleton& s, const LengthAt& spur) {
  for (int i = 0; i < s.W * s.H; ++i) {
    if (s.label[i] != kBifurcation || !StaysBifurcation(s, i)) continue;
    DissolveShortBranch(s, i, TraceBranches(s, i, spur(i / s.W, i % s.W)));
  }
}

void EndingsPassTwo(Skeleton& s, const LengthAt& length, std::vector<MinutiaCandidate>& out, int maxCandidates) {
  for (int i = 0; i < s.W * s.H && int(out.size()) < maxCandidates; ++i) {
    if (s.label[i] != kEnding) continue;
    const int y = i / s.W, x = i % s.W;
    const int L = length(y, x);
    const Trace t = Walk(s, i, -1, L, {});
    if (t.end != End::kRanItsLength && t.end != End::kCandidate) {
      EraseTrace(s, t);
      continue;
    }
    const int last = t.path.back();
    MinutiaCandidate c;
    c.y = y;
    c.x = x;
    c.rough = RoughDirection(last / s.W, last % s.W, y, x);
    c.length = L;
    out.push_back(c);
    s.label[i] = kCandidate;
  }
}

void BifurcationsPassTwo(Skeleton& s, const LengthAt& length, std::vector<MinutiaCandidate>& out,
                         int maxCandidates) {
  for (int i = 0; i < s.W * s.H && int(out.size()) < maxCandidates; ++i) {
    if (s.label[i] != kBifurcation || !StaysBifurcation(s, i)) continue;
    const int y = i / s.W, x = i % s.W;
    const int L = length(y, x);
    const std::array<Trace, 3> branches = TraceBranches(s, i, L);
    if (DissolveShortBranch(s, i, branches)) continue;
    // A branch that meets another junction first leaves no candidate.
    int sy = 0, sx = 0;
    bool full = true;
    for (const Trace& t : branches) {
      full = full && (t.end == End::kRanItsLength || t.end == End::kCandidate);
      sy += t.path.back() / s.W - y;
      sx += t.path.back() % s.W - x;
    }
    if (!full) continue;
    MinutiaCandidate c;
    c.y = y;
    c.x = x;
    c.rough = RoughDirection(0, 0, sy, sx);
    c.length = L;
    c.ending = false;
    out.push_back(c);
    s.label[i] = kCandidate;
  }
}

}  // namespace

std::vector<MinutiaCandidate> CleanSkeleton(Skeleton& s, const TraceLengths& lengths, int maxCandidates) {
  std::vector<MinutiaCandidate> candidates;
  CheckBifurcations(s);
  EndingsPassOne(s, lengths.spur);
  BifurcationsPassOne(s, lengths.spur);
  CheckBifurcations(s);
  EndingsPassTwo(s, lengths.ending, candidates, maxCandidates);
  BridgeFacingEndings(candidates, s);
  BifurcationsPassTwo(s, lengths.bifurcation, candidates, maxCandidates);
  return candidates;
}

}  // namespace hollis
