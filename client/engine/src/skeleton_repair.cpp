// Repair of the skeleton before minutia detection: facing ridge endings across
// a small gap are joined, small loops between two junctions are opened, small
// triangles where three ridges meet are redrawn as one junction, and short
// links between junctions are removed.
#include <algorithm>
#include <cstdlib>

#include "geometry.h"
#include "ridge_trace.h"
#include "stages.h"

namespace clientengine {
namespace {

bool Same(Point a, Point b) { return a.x == b.x && a.y == b.y; }

// Pixels strictly between a and b on the straight line.
std::vector<Point> LineBetween(Point a, Point b) {
  std::vector<Point> out;
  const int dx = b.x - a.x, dy = b.y - a.y, steps = std::max(std::abs(dx), std::abs(dy));
  for (int t = 1; t < steps; ++t) {
    const int x = a.x + (2 * dx * t + (dx >= 0 ? steps : -steps)) / (2 * steps);
    const int y = a.y + (2 * dy * t + (dy >= 0 ? steps : -steps)) / (2 * steps);
    out.push_back({x, y});
  }
  return out;
}

// Direction of an ending along its ridge, or -1 when it runs fewer than `minimum` pixels.
int EndingDirection(Image& n, Point p, int length, int minimum) {
  const std::vector<Point> path = TraceEnding(n, p, length);
  Restore(n, path);
  if (int(path.size()) < minimum) return -1;
  return Direction(path.back().x - p.x, path.back().y - p.y);
}

struct Branch {
  std::vector<Point> pixels;
  int direction = 0;
  bool meetsJunction = false;
};

// Traces the branches leaving a junction (each up to `length` pixels), leaving them white.
std::vector<Branch> TraceBranches(Image& n, const std::vector<bool>& junction, Point j, int length) {
  std::vector<Branch> branches;
  n.at(j.x, j.y) = 255;
  for (int b = 0; b < 3; ++b) {
    Branch br;
    Point cur = j, next;
    while (int(br.pixels.size()) < length && NextStep(n, cur, next)) {
      cur = next;
      n.at(cur.x, cur.y) = 255;
      br.pixels.push_back(cur);
      if (junction[size_t(cur.y) * n.width + cur.x]) {
        // The junction met stays black so that a later branch can end there too.
        n.at(cur.x, cur.y) = 0;
        br.meetsJunction = true;
        break;
      }
    }
    if (br.pixels.empty()) break;
    br.direction = Direction(cur.x - j.x, cur.y - j.y);
    branches.push_back(std::move(br));
  }
  return branches;
}

void RestoreBranches(Image& n, Point j, const std::vector<Branch>& branches) {
  n.at(j.x, j.y) = 0;
  for (const Branch& b : branches) Restore(n, b.pixels);
}

enum class Shape { None, T, Y };

Shape JunctionShape(const std::vector<Branch>& b, const EngineContext& c) {
  if (b.size() != 3) return Shape::None;
  int d[3] = {FoldDirection(b[0].direction - b[1].direction), FoldDirection(b[0].direction - b[2].direction),
              FoldDirection(b[1].direction - b[2].direction)};
  std::sort(d, d + 3);
  const uint8_t* l = c.junctionShapeLimits;
  auto between = [](int v, int lo, int hi) { return v > lo && v < hi; };
  if (d[2] > l[0] && between(d[0], l[3], l[2]) && between(d[1], l[3], l[2])) return Shape::T;
  if (d[2] <= l[1]) return Shape::None;
  if (between(d[0], l[4], l[1]) && between(d[1], l[4], l[1])) return Shape::Y;
  return Shape::None;
}

// Directions of the two branches other than `link` differ by at most `limit`.
bool OuterBranchesAligned(const std::vector<Branch>& b, size_t link, int limit) {
  if (b.size() != 3) return false;
  const Branch& p = b[(link + 1) % 3];
  const Branch& q = b[(link + 2) % 3];
  return FoldDirection(p.direction - q.direction) <= limit;
}

// The branch of `branches` that ends at the junction `at`, or -1.
int BranchEndingAt(const std::vector<Branch>& branches, Point at) {
  for (size_t k = 0; k < branches.size(); ++k)
    if (branches[k].meetsJunction && Same(branches[k].pixels.back(), at)) return int(k);
  return -1;
}

// A small cycle of three junctions j, k (reached by j's branch `link`) and l:
// j's other short branch ends at l and one of k's branches leads on to l, so
// the cycle closes back at j. The cycle's branches are erased and the three
// junctions joined by straight lines to their mean, leaving one clean junction;
// the junction map follows the change.
bool RedrawSmallCycle(Image& n, std::vector<bool>& junction, Point j, const std::vector<Branch>& branches,
                      size_t link, const std::vector<Branch>& kBranches, const EngineContext& c) {
  const Point k = branches[link].pixels.back();
  for (size_t b = 0; b < branches.size(); ++b) {
    if (b == link || !branches[b].meetsJunction || int(branches[b].pixels.size()) > c.shortBranchLength) continue;
    const Point l = branches[b].pixels.back();
    if (Same(l, k)) continue;
    const int kl = BranchEndingAt(kBranches, l);
    if (kl < 0 || int(kBranches[size_t(kl)].pixels.size()) > c.shortBranchLength) continue;
    for (const Point& p : branches[link].pixels) n.at(p.x, p.y) = 255;
    for (const Point& p : branches[b].pixels) n.at(p.x, p.y) = 255;
    for (const Point& p : kBranches[size_t(kl)].pixels) n.at(p.x, p.y) = 255;
    n.at(j.x, j.y) = n.at(k.x, k.y) = 255;
    const Point corners[3] = {j, k, l};
    const Point mean{(2 * (j.x + k.x + l.x) + 3) / 6, (2 * (j.y + k.y + l.y) + 3) / 6};
    n.at(mean.x, mean.y) = 0;
    for (const Point& corner : corners) {
      for (const Point& p : LineBetween(mean, corner)) n.at(p.x, p.y) = 0;
      n.at(corner.x, corner.y) = 0;
      junction[size_t(corner.y) * n.width + corner.x] = false;
    }
    // The corners are plain line pixels now; the mean is the one junction.
    junction[size_t(mean.y) * n.width + mean.x] = CrossingNumber(n, mean.x, mean.y) == 3;
    return true;
  }
  return false;
}

// Two branches of j ending in the same junction k close a small loop: the longer
// one is erased up to k (on equal lengths the later traced one), the shorter
// keeps the two ridges joined. The junction map follows the change.
bool OpenSmallLoop(Image& n, std::vector<bool>& junction, Point j, const std::vector<Branch>& branches) {
  for (size_t a = 0; a < branches.size(); ++a)
    for (size_t b = a + 1; b < branches.size(); ++b) {
      if (!branches[a].meetsJunction || !branches[b].meetsJunction) continue;
      const Point k = branches[a].pixels.back();
      if (!Same(k, branches[b].pixels.back())) continue;
      const std::vector<Point>& longer =
          branches[a].pixels.size() > branches[b].pixels.size() ? branches[a].pixels : branches[b].pixels;
      for (size_t p = 0; p + 1 < longer.size(); ++p) n.at(longer[p].x, longer[p].y) = 255;
      for (const Point& q : {j, k}) junction[size_t(q.y) * n.width + q.x] = CrossingNumber(n, q.x, q.y) == 3;
      return true;
    }
  return false;
}

}  // namespace

void BridgeGaps(Image& n, const Image& m, const EngineContext& c) {
  const int w = n.width, h = n.height, r = c.gapSearchRadius;
  // The traces leave the skeleton as they found it; only a join changes it.
  for (int y = 1; y < h - 1; ++y)
    ForEachBlack(n, y, 1, w - 1, [&](int x) {
      if (IsBackground(m.at(x, y)) || CrossingNumber(n, x, y) != 1) return Visited::Unchanged;
      const Point p{x, y};
      const std::vector<Point> path = TraceEnding(n, p, c.gapTraceLength);
      if (int(path.size()) < c.gapMinimumTrace) {
        Restore(n, path);
        return Visited::Unchanged;
      }
      const int own = Direction(path.back().x - x, path.back().y - y);
      bool joined = false;
      for (int qy = std::max(1, y - r); qy <= std::min(h - 2, y + r) && !joined; ++qy)
        ForEachBlack(n, qy, std::max(1, x - r), std::min(w - 2, x + r) + 1, [&](int qx) {
          if (CrossingNumber(n, qx, qy) != 1) return Visited::Unchanged;
          const int toward = Direction(qx - x, qy - y);
          if (FoldDirection(toward - own) < c.gapAngleLimit) return Visited::Unchanged;
          const std::vector<Point> line = LineBetween(p, {qx, qy});
          bool clear = true;
          for (const Point& l : line) clear &= n.at(l.x, l.y) != 0;
          if (!clear) return Visited::Unchanged;
          const int other = EndingDirection(n, {qx, qy}, c.gapTraceLength, c.gapMinimumTrace);
          if (other < 0 || FoldDirection(other - (toward + 120)) < c.gapAngleLimit) return Visited::Unchanged;
          for (const Point& l : line) n.at(l.x, l.y) = 0;
          joined = true;
          return Visited::Stop;
        });
      Restore(n, path);
      return joined ? Visited::Changed : Visited::Unchanged;
    });
}

void RepairJunctions(Image& n, const Image& m, const EngineContext& c) {
  const int w = n.width, h = n.height, edge = 21;
  // Junctions of the skeleton as it stands before the repair.
  std::vector<bool> junction(n.pixels.size(), false);
  for (int y = 1; y < h - 1; ++y)
    ForEachBlack(n, y, 1, w - 1, [&](int x) {
      junction[size_t(y) * w + x] = CrossingNumber(n, x, y) == 3;
      return Visited::Unchanged;
    });
  // The traces leave the skeleton as they found it; a junction whose branches
  // meet another may be changed.
  for (int y = edge; y < h - edge; ++y)
    ForEachBlack(n, y, edge, w - edge, [&](int x) {
      if (IsBackground(m.at(x, y)) || CrossingNumber(n, x, y) != 3) return Visited::Unchanged;
      const Point j{x, y};
      std::vector<Branch> branches = TraceBranches(n, junction, j, c.junctionTraceLength);
      RestoreBranches(n, j, branches);
      if (std::none_of(branches.begin(), branches.end(), [](const Branch& br) { return br.meetsJunction; }))
        return Visited::Unchanged;
      if (OpenSmallLoop(n, junction, j, branches)) return Visited::Changed;
      int shortBranches = 0;
      for (const Branch& br : branches) shortBranches += int(br.pixels.size()) <= c.shortBranchLength;
      for (size_t b = 0; b < branches.size(); ++b) {
        if (!branches[b].meetsJunction) continue;
        const std::vector<Point>& link = branches[b].pixels;
        const Point other = link.back();
        std::vector<Branch> otherBranches = TraceBranches(n, junction, other, c.junctionTraceLength);
        RestoreBranches(n, other, otherBranches);
        if (shortBranches >= 2 && RedrawSmallCycle(n, junction, j, branches, b, otherBranches, c)) break;
        const int linkLength = int(link.size()) - 1;
        size_t back = 0;  // the other junction's branch that returns here
        for (size_t k = 0; k < otherBranches.size(); ++k)
          for (const Point& p : otherBranches[k].pixels)
            if (p.x == x && p.y == y) back = k;
        if (linkLength < c.crossLinkLength && JunctionShape(branches, c) == Shape::Y &&
            JunctionShape(otherBranches, c) == Shape::Y) {
          for (int k = 0; k < linkLength; ++k) n.at(link[k].x, link[k].y) = 255;
          break;
        }
        if (linkLength <= c.veryShortLink && OuterBranchesAligned(branches, b, c.linkAngleLimit) &&
            OuterBranchesAligned(otherBranches, back, c.linkAngleLimit)) {
          for (int k = 1; k + 1 < linkLength; ++k) n.at(link[k].x, link[k].y) = 255;
          break;
        }
      }
      return Visited::Changed;
    });
}

}  // namespace clientengine
