// Spur removal and minutia candidates on the labelled skeleton.
#include "skeleton_cleaning.h"

#include <algorithm>

#include "direction_tables.h"

namespace hollis {
namespace {

struct Trace {
  std::vector<int> path;  // the pixels walked, the start included
  int end = 0;            // 0 ran its length, 1 met a junction, 2 met an ending, 3 stopped
  int junction = -1;
};

Trace Walk(const Skeleton& s, int start, int first, int maxLength, const std::vector<int>& avoid) {
  Trace t;
  t.path.push_back(start);
  int current = start;
  if (first >= 0) {
    t.path.push_back(first);
    current = first;
    if (s.label[first] == kBifurcation || s.label[first] == kCrossing) {
      t.end = 1;
      t.junction = first;
      t.path.pop_back();
      return t;
    }
    if (s.label[first] == kEnding) {
      t.end = 2;
      return t;
    }
  }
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
      const uint8_t l = s.label[i];
      const int r = (l == kBifurcation || l == kCrossing) ? 0 : (k % 2 == 0 ? 1 : 2);
      if (r < rank) {
        rank = r;
        next = i;
      }
    }
    if (next < 0) {
      t.end = 3;
      return t;
    }
    if (s.label[next] == kBifurcation || s.label[next] == kCrossing) {
      t.end = 1;
      t.junction = next;
      return t;
    }
    t.path.push_back(next);
    if (s.label[next] == kEnding) {
      t.end = 2;
      return t;
    }
    current = next;
  }
  return t;
}

// Direction (0..503) from one pixel towards another.
int RoughDirection(int fromY, int fromX, int toY, int toX) { return Atan2Steps(toY - fromY, toX - fromX); }

}  // namespace

std::vector<MinutiaCandidate> CleanSkeleton(Skeleton& s, const TraceLengths& lengths, int maxCandidates) {
  const int W = s.W, H = s.H;
  // A junction beside another junction is plain ridge.
  auto mergeJunctions = [&] {
    for (int i = 0; i < W * H; ++i) {
      if (s.label[i] != kBifurcation) continue;
      const int y = i / W, x = i % W;
      if (s.NeighbourCount(y, x) != 3) {
        s.label[i] = kRidge;
        continue;
      }
      for (int k = 0; k < 8; ++k) {
        const int yy = y + kNeighbourDy[k], xx = x + kNeighbourDx[k];
        if (!s.Inside(yy, xx)) continue;
        const uint8_t l = s.label[yy * W + xx];
        if (l == kBifurcation || l == kCrossing) {
          s.label[i] = kRidge;
          if (l == kBifurcation) s.label[yy * W + xx] = kRidge;
        }
      }
    }
  };
  mergeJunctions();
  // A junction that lost a branch: still a bifurcation, plain ridge, or
  // cleared where the (turned) thinning rule would delete it.
  auto recheckJunction = [&](int i) {
    const int y = i / W, x = i % W;
    const uint8_t l = s.Classify(y, x);
    if (l != kBifurcation && TurnedThinningDeletes()[s.Code(y, x)])
      s.Erase(i);
    else
      s.Relabel(i);
  };
  auto eraseTrace = [&](const Trace& t, bool whole) {
    for (int i : t.path) s.Erase(i);
    if (!whole && t.junction >= 0) recheckJunction(t.junction);
  };

  // Pass one: remove spurs.
  for (int i = 0; i < W * H; ++i) {
    if (s.label[i] != kEnding) continue;
    const Trace t = Walk(s, i, -1, lengths.spur(i / W, i % W), {});
    if (t.end == 1) eraseTrace(t, false);
    else if (t.end == 2 || t.end == 3) eraseTrace(t, true);
  }
  mergeJunctions();

  // Pass two: ending candidates.
  std::vector<MinutiaCandidate> candidates;
  for (int i = 0; i < W * H && int(candidates.size()) < maxCandidates; ++i) {
    if (s.label[i] != kEnding) continue;
    const int y = i / W, x = i % W;
    const int L = lengths.ending(y, x);
    const Trace t = Walk(s, i, -1, L, {});
    if (t.end == 0) {
      const int last = t.path.back();
      MinutiaCandidate c;
      c.y = y;
      c.x = x;
      c.rough = RoughDirection(last / W, last % W, y, x);
      c.length = L;
      candidates.push_back(c);
    } else {
      eraseTrace(t, t.end != 1);
    }
  }
  BridgeFacingEndings(candidates, s);
  // Bifurcation candidates: all three branches run their length.
  for (int i = 0; i < W * H && int(candidates.size()) < maxCandidates; ++i) {
    if (s.label[i] != kBifurcation) continue;
    const int y = i / W, x = i % W;
    const int L = lengths.bifurcation(y, x);
    std::vector<int> firsts;
    for (int k = 0; k < 8; ++k)
      if (s.Set(y + kNeighbourDy[k], x + kNeighbourDx[k])) firsts.push_back((y + kNeighbourDy[k]) * W + x + kNeighbourDx[k]);
    if (firsts.size() != 3) continue;
    bool full = true;
    int sy = 0, sx = 0;
    for (int f : firsts) {
      std::vector<int> avoid = firsts;
      avoid.erase(std::find(avoid.begin(), avoid.end(), f));
      const Trace t = Walk(s, i, f, L, avoid);
      if (t.end != 0) {
        full = false;
        break;
      }
      sy += t.path.back() / W - y;
      sx += t.path.back() % W - x;
    }
    if (!full) continue;
    MinutiaCandidate c;
    c.y = y;
    c.x = x;
    c.rough = RoughDirection(0, 0, sy, sx);
    c.length = L;
    c.ending = false;
    candidates.push_back(c);
  }
  return candidates;
}

}  // namespace hollis
