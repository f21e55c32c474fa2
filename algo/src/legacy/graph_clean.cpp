#include <algorithm>
#include <cstdlib>

#include "legacy/graph_impl.h"

namespace ridge::legacy {
namespace {

constexpr int kMaxRounds = 100000;

}  // namespace

int Graph::Clean() {
  for (int round = 0;; ++round) {
    if (round == kMaxRounds) return kErrNoSettle;
    while (head_[kWork] >= 0) {
      const int n = head_[kWork];
      Link(n, kDone);
      Examine(n);
    }
    for (int key = 0; key < s_.pairLimit; ++key)
      while (head_[kFirstBucket + key] >= 0) {
        const int n = head_[kFirstBucket + key];
        Link(n, kDone);
        Bridge(n);
      }
    if (head_[kWork] < 0) return 0;
  }
}

void Graph::Examine(int a) {
  const std::vector<HalfEdge> half = nodes_[a].half;
  auto isShort = [&](int e) { return edges_[e].length < s_.shortEdge; };
  // Two short lines to one other node: the longer goes.
  for (size_t i = 0; i < half.size(); ++i)
    for (size_t j = i + 1; j < half.size(); ++j) {
      const int ei = half[i].edge, ej = half[j].edge;
      if (ei == ej || !isShort(ei) || !isShort(ej)) continue;
      const int other = Other(ei, a);
      if (other == a || other != Other(ej, a)) continue;
      RemoveEdge(edges_[ei].length > edges_[ej].length ? ei : ej);
      return;
    }
  int longEdges = 0, lastShort = -1;
  for (const HalfEdge& h : half) {
    if (!isShort(h.edge))
      ++longEdges;
    else if (nodes_[Other(h.edge, a)].longEdges >= 2)
      lastShort = h.edge;
  }
  nodes_[a].longEdges = static_cast<uint8_t>(std::min(longEdges, 255));
  // A short spur between two well-connected nodes goes.
  if (longEdges >= 2 && lastShort >= 0) {
    RemoveEdge(lastShort);
    return;
  }
  if (nodes_[a].unpaired) return;
  if (nodes_[a].partner >= 0 && nodes_[a].partner != a && nodes_[nodes_[a].partner].state != kRemoved) {
    Link(a, kFirstBucket + nodes_[a].key);
    return;
  }
  Pair(a);
}

// The nearest of the other ends of the short lines and, for an end, the ends
// of its label in the nine grid cells around it.
void Graph::Pair(int a) {
  int best = -1, bestD2 = s_.pairLimit;
  auto consider = [&](int b) {
    if (b == a || nodes_[b].state == kRemoved) return;
    const int d2 = Distance2(a, b);
    if (d2 < bestD2) best = b, bestD2 = d2;
  };
  for (const HalfEdge& h : nodes_[a].half)
    if (edges_[h.edge].length < s_.shortEdge) consider(Other(h.edge, a));
  if (IsEnd(a)) {
    const Node& node = nodes_[a];
    const int gx = node.x / s_.ri, gy = node.y / s_.ri;
    for (int y = std::max(gy - 1, 0); y <= std::min(gy + 1, gridRows_ - 1); ++y)
      for (int x = std::max(gx - 1, 0); x <= std::min(gx + 1, gridCols_ - 1); ++x)
        for (int b : grid_[node.label][y * gridCols_ + x])
          if (IsEnd(b)) consider(b);
  }
  if (best < 0) {
    SetPartner(a, a, s_.pairLimit);
    nodes_[a].unpaired = true;
    return;
  }
  SetPartner(a, best, bestD2);
  Link(a, kFirstBucket + bestD2);
}

bool Graph::Touches(int cell, int e) const {
  if (edgeOf_[cell] == e) return true;
  for (int k = 0; k < 8; k += 2)
    if (edgeOf_[cell + kNeighbourOffset[k]] == e) return true;
  return false;
}

void Graph::Bridge(int a) {
  nodes_[a].unpaired = true;
  int b = nodes_[a].partner;
  if (b < 0 || b == a || nodes_[b].state == kRemoved) return;
  if (nodes_[a].key > nodes_[b].key) return;
  if (!IsEnd(a)) {
    if (!IsEnd(b)) return;
    std::swap(a, b);
  }
  auto cancel = [&] {
    for (int n : {a, b}) {
      nodes_[n].unpaired = false;
      ClearPartner(n);
    }
  };
  const int ea = nodes_[a].half[0].edge;
  if (Other(ea, a) == b) {
    if (edges_[ea].length < s_.shortEdge) RemoveEdge(ea);
    return;
  }
  if (!IsEnd(b)) return cancel();
  const int eb = nodes_[b].half[0].edge;
  if (ea == eb) return;
  if (edges_[ea].length + edges_[eb].length < s_.shortEdge) return cancel();

  // Walk the straight line from A to B: S is the last position touching A's
  // line, T the first touching B's line (S itself when it touches both).
  const int xa = nodes_[a].x, ya = nodes_[a].y, xb = nodes_[b].x, yb = nodes_[b].y;
  const int sx = xb > xa ? 1 : xb < xa ? -1 : 0, sy = yb > ya ? 1 : yb < ya ? -1 : 0;
  const int adx = std::abs(xb - xa), ady = std::abs(yb - ya);
  const bool xMajor = adx >= ady;
  const int major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
  std::vector<int> path = {nodes_[a].cell};
  size_t s = 0;
  int third = -1;  // a short third line met after S
  int x = xa, y = ya, err = major + minor;
  int t = -1;
  while (t < 0) {
    const int next = err - 2 * minor;
    if (next >= 0 && xMajor) x += sx;
    if (next >= 0 && !xMajor) y += sy;
    if (next <= 0 && xMajor) y += sy;
    if (next <= 0 && !xMajor) x += sx;
    err = next > 0 ? next : next == 0 ? 2 * major : err + 2 * major;
    const int cell = PixelPlane::Cell(x, y);
    path.push_back(cell);
    if (cell == nodes_[b].cell) {
      t = static_cast<int>(path.size()) - 1;
      break;
    }
    // A position beside both lines is where the bridge starts and stops.
    const bool touchesA = Touches(cell, ea);
    if (touchesA) {
      s = path.size() - 1;
      third = -1;
    }
    if (Touches(cell, eb)) {
      t = static_cast<int>(path.size()) - 1;
      break;
    }
    if (touchesA || plane_.label[cell] == kNeutral) continue;
    const int e = edgeOf_[cell];
    const bool isLong = e < 0 || edges_[e].length >= s_.shortEdge;
    if (isLong || (third >= 0 && third != e)) return cancel();
    third = e;
  }
  if (third >= 0) {
    RemoveEdge(third);
    // The removal may have reshaped A's or B's line: try again later.
    if (nodes_[a].state == kRemoved || nodes_[b].state == kRemoved || !IsEnd(a) || !IsEnd(b) ||
        nodes_[a].half[0].edge != ea || nodes_[b].half[0].edge != eb)
      return cancel();
  }
  JoinLines(a, b, static_cast<int>(s), t, path);
}

// A's line is cut back to path[s], B's to path[t], and the bridge between them
// makes the two lines one; A and B disappear.
void Graph::JoinLines(int a, int b, int s, int t, const std::vector<int>& path) {
  const int ea = nodes_[a].half[0].edge, eb = nodes_[b].half[0].edge;
  if (edges_[ea].end != a) Reverse(ea);
  if (edges_[eb].start != b) Reverse(eb);
  auto cut = [&](std::vector<int>& pixels, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) plane_.label[pixels[i]] = kNeutral, edgeOf_[pixels[i]] = -1;
  };
  // Where a line meets its bridge end: that pixel itself, else the touching
  // pixel nearest the line's far node.
  auto meeting = [&](const std::vector<int>& pixels, int cell, bool fromFront) {
    for (size_t i = 0; i < pixels.size(); ++i)
      if (pixels[i] == cell) return std::pair{i, true};
    const size_t n = pixels.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = fromFront ? k : n - 1 - k;
      for (int d = 0; d < 8; d += 2)
        if (pixels[i] == cell + kNeighbourOffset[d]) return std::pair{i, false};
    }
    return std::pair{fromFront ? n : size_t(0), false};
  };
  std::vector<int>& la = edges_[ea].pixels;
  std::vector<int>& lb = edges_[eb].pixels;
  std::vector<int> merged;
  if (s > 0) {
    const auto [j, on] = meeting(la, path[s], true);
    const size_t keep = std::min(on ? j : j + 1, la.size());
    cut(la, keep, la.size());
    plane_.label[nodes_[a].cell] = kNeutral;
    merged.assign(la.begin(), la.begin() + keep);
  } else {
    merged = la;
  }
  const uint8_t label = nodes_[a].label;
  for (int i = s; i <= t; ++i) {
    if (plane_.label[path[i]] == kNeutral) plane_.label[path[i]] = label;
    merged.push_back(path[i]);
  }
  size_t from = 0;
  if (path[t] != nodes_[b].cell) {
    const auto [j, on] = meeting(lb, path[t], false);
    from = on ? j + 1 : j;
    cut(lb, 0, std::min(from, lb.size()));
    plane_.label[nodes_[b].cell] = kNeutral;
  }
  for (size_t i = from; i < lb.size(); ++i) merged.push_back(lb[i]);

  Edge& edge = edges_[ea];
  edge.pixels = std::move(merged);
  for (int c : edge.pixels) edgeOf_[c] = ea;
  edge.length += edges_[eb].length;
  edge.end = edges_[eb].end;
  edges_[eb].alive = false;
  edges_[eb].pixels.clear();
  for (HalfEdge& h : nodes_[edge.end].half)
    if (h.edge == eb && !h.atStart) h = {ea, false};
  for (int n : {a, b}) {
    nodes_[n].half.clear();
    RemoveNode(n);
  }
  ToWork(edge.start);
  ToWork(edge.end);
}

}  // namespace ridge::legacy
