/*
 * Builds the skeleton graph from the thinned plane. Each labelled pixel whose neighbour pattern is
 * not simple becomes a node, and each untraced run of its neighbours is followed as an edge to the
 * next node. Build and Trace share the remaining masks, so each line is traced once, from
 * whichever end node the scan reaches first. OpenLoops then cuts open closed lines that have no
 * node, and every node starts on the work list for Clean. The node lists are doubly linked by
 * index through head_ and tail_.
 */
#include <algorithm>

#include "legacy/graph_impl.h"

namespace ridge::legacy {

Graph::Graph(PixelPlane& plane, const GraphSettings& s)
    : plane_(plane),
      s_(s),
      nodeOf_(kCells, -1),
      edgeOf_(kCells, -1),
      head_(kFirstBucket + s.pairLimit, -1),
      tail_(kFirstBucket + s.pairLimit, -1),
      gridCols_((kWidth - 1) / s.ri + 1),
      gridRows_((kHeight - 1) / s.ri + 1) {
  for (auto& g : grid_) g.resize(gridCols_ * gridRows_);
}

// NodeAt creates a node only on the first call for a cell, so Trace can look up a line's end node
// that the scan has not reached yet.
int Graph::NodeAt(int cell) {
  if (nodeOf_[cell] >= 0) return nodeOf_[cell];
  Node n;
  n.x = static_cast<int16_t>(PixelPlane::X(cell));
  n.y = static_cast<int16_t>(PixelPlane::Y(cell));
  n.cell = cell;
  n.label = plane_.label[cell];
  nodes_.push_back(std::move(n));
  return nodeOf_[cell] = static_cast<int>(nodes_.size()) - 1;
}

// Follows a line from `node` leaving in `dir` to the node at its other end.
int Graph::Trace(int node, int cell, int dir, std::vector<uint8_t>& remaining, const std::vector<uint8_t>& isNode) {
  const int e = static_cast<int>(edges_.size());
  edges_.push_back(Edge{});
  edges_[e].start = node;
  nodes_[node].half.push_back({e, true});
  int previous = -1;
  for (int cur = cell;;) {
    const int next = cur + kNeighbourOffset[dir];
    if (isNode[next]) {
      const int end = NodeAt(next);
      // Clears the end node's neighbours that this step came from, so that node does not trace the
      // same line back.
      remaining[next] &= kBackMask[dir];
      edges_[e].end = end;
      nodes_[end].half.push_back({e, false});
      return 0;
    }
    // A pixel that already belongs to an edge, or is neutral, means the line was met twice or is
    // not a clean skeleton.
    if (edgeOf_[next] >= 0 || plane_.label[next] == kNeutral) return kErrTracedTwice;
    edgeOf_[next] = e;
    edges_[e].pixels.push_back(next);
    // Axial 5, diagonal 7; an axial step turning from another axial step 2.
    const bool axial = (dir & 1) == 0;
    // A diagonal step always costs 7. An axial step costs 2 when it turns from a different axial
    // step, for example direction 0 then 2, and 5 otherwise.
    edges_[e].length += !axial ? 7 : (previous >= 0 && (previous & 1) == 0 && previous != dir) ? 2 : 5;
    previous = dir;
    // The backward neighbours are masked out, and the first remaining direction is taken as the
    // way onward.
    const Runs& runs = RunsOf(plane_.Pattern(next) & kBackMask[dir]);
    if (runs.count == 0) return kErrLineBroken;
    dir = runs.dir[0];
    cur = next;
  }
}

// A closed line without any node is opened where it was found.
void Graph::OpenLoops(const std::vector<uint8_t>& isNode) {
  std::vector<uint8_t> marked(kCells, 0);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int c = PixelPlane::Cell(x, y);
      if (plane_.label[c] == kNeutral || isNode[c] || edgeOf_[c] >= 0 || marked[c]) continue;
      const Runs& start = RunsOf(plane_.Pattern(c));
      // Only pixels with exactly two runs are line middles a loop can be followed from.
      if (start.count != 2) continue;
      marked[c] = 1;
      int dir = start.dir[0];
      for (int cur = c;;) {
        const int next = cur + kNeighbourOffset[dir];
        // Getting back to the start pixel proves a closed loop, which is opened by making that
        // pixel neutral.
        if (next == c) {
          plane_.label[c] = kNeutral;
          break;
        }
        // Reaching a node, a visited pixel or a gap means the line is not a node-free loop.
        if (isNode[next] || marked[next] || plane_.label[next] == kNeutral) break;
        marked[next] = 1;
        const Runs& runs = RunsOf(plane_.Pattern(next) & kBackMask[dir]);
        if (runs.count == 0) break;
        dir = runs.dir[0];
        cur = next;
      }
    }
}

int Graph::Build() {
  std::vector<uint8_t> isNode(kCells, 0), remaining(kCells, 0);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int c = PixelPlane::Cell(x, y);
      if (plane_.label[c] == kNeutral) continue;
      const uint8_t pattern = plane_.Pattern(c);
      // A non-simple pattern (one run, three or more runs, or a bad run) makes a node. Its pattern
      // seeds the directions still to trace.
      if (!RunsOf(pattern).simple) isNode[c] = 1, remaining[c] = pattern;
    }
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int c = PixelPlane::Cell(x, y);
      if (!isNode[c]) continue;
      const int n = NodeAt(c);
      for (;;) {
        const Runs& runs = RunsOf(remaining[c]);
        if (runs.count == 0) break;
        const int dir = runs.dir[0];
        // Drops the run just taken, so the loop ends once every run has been traced here or
        // cleared by Trace from the far end.
        remaining[c] &= kBackMask[dir ^ 4];
        if (int rc = Trace(n, c, dir, remaining, isNode)) return rc;
      }
      // End nodes go into the label grid, so Pair can find nearby ends.
      if (IsEnd(n)) AddToGrid(n);
    }
  OpenLoops(isNode);
  // All nodes enter the work list in creation order.
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) Link(n, kWork);
  return 0;
}

void Graph::Survivors(std::vector<NodePosition>& out) const {
  out.clear();
  for (int n = head_[kDone]; n >= 0; n = nodes_[n].next) out.push_back({nodes_[n].x, nodes_[n].y});
}

void Graph::Link(int n, int list) {
  Unlink(n);
  Node& node = nodes_[n];
  node.list = list;
  node.prev = tail_[list];
  node.next = -1;
  (tail_[list] >= 0 ? nodes_[tail_[list]].next : head_[list]) = n;
  tail_[list] = n;
  // State mirrors the list: work, done, or any pairing bucket.
  node.state = list == kWork ? kInWork : list == kDone ? kProcessed : kInBucket;
}

void Graph::Unlink(int n) {
  Node& node = nodes_[n];
  if (node.list < 0) return;
  (node.prev >= 0 ? nodes_[node.prev].next : head_[node.list]) = node.next;
  (node.next >= 0 ? nodes_[node.next].prev : tail_[node.list]) = node.prev;
  node.list = node.prev = node.next = -1;
}

void Graph::ToWork(int n) {
  // Removed nodes stay off every list, and a node already on the work list keeps its place.
  if (nodes_[n].state != kRemoved && nodes_[n].state != kInWork) Link(n, kWork);
}

int BuildAndCleanGraph(PixelPlane& plane, const GraphSettings& s, std::vector<NodePosition>& survivors) {
  Graph graph(plane, s);
  if (int rc = graph.Build()) return rc;
  if (int rc = graph.Clean()) return rc;
  graph.Survivors(survivors);
  return 0;
}

}  // namespace ridge::legacy
