/*
 * Edits the skeleton graph during clean-up: it removes edges and nodes, merges a two-line node
 * into one edge, reverses edges, and keeps partner links and the end-node grid in step. RemoveEdge
 * settles both ends. Settle may in turn remove a node, call Merge, or call RemoveEdge again on a
 * short loop, so one edit can cascade. A node's partner link is mirrored in the partner's
 * followers list. SetPartner, ClearPartner and RemoveNode keep both sides matched, and removing a
 * node sends each of its followers back to work without a partner.
 */
#include <algorithm>

#include "legacy/graph_impl.h"

namespace ridge::legacy {

bool Graph::IsEnd(int n) const {
  // An end has exactly one half edge and no bad run around its pixel.
  return nodes_[n].half.size() == 1 && !RunsOf(plane_.Pattern(nodes_[n].cell)).bad;
}

int Graph::Distance2(int a, int b) const {
  const int dx = nodes_[a].x - nodes_[b].x, dy = nodes_[a].y - nodes_[b].y;
  return dx * dx + dy * dy;
}

void Graph::AddToGrid(int n) {
  Node& node = nodes_[n];
  if (node.inGrid) return;
  node.inGrid = true;
  grid_[node.label][(node.y / s_.ri) * gridCols_ + node.x / s_.ri].push_back(n);
}

void Graph::SetPartner(int a, int b, int key) {
  ClearPartner(a);
  nodes_[a].partner = b;
  nodes_[a].key = static_cast<uint16_t>(key);
  // A node partnered with itself, as Pair does for unpaired nodes, is never its own follower.
  if (b != a) nodes_[b].followers.push_back(a);
}

void Graph::ClearPartner(int a) {
  Node& node = nodes_[a];
  if (node.partner >= 0 && node.partner != a) std::erase(nodes_[node.partner].followers, a);
  node.partner = -1;
  node.key = 0xFFFF;
}

// Two far nodes of a short merged line are offered to each other.
void Graph::Offer(int a, int b) {
  if (a == b) return;
  const int d2 = Distance2(a, b);
  // Pairs are offered only below the pair limit.
  if (d2 >= s_.pairLimit) return;
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}})
    if (nodes_[x].partner < 0 || d2 < nodes_[x].key) {
      SetPartner(x, y, d2);
      nodes_[x].unpaired = false;
    }
}

void Graph::Reverse(int e) {
  Edge& edge = edges_[e];
  std::swap(edge.start, edge.end);
  // Reversing keeps pixels ordered from the new start node to the new end node.
  std::reverse(edge.pixels.begin(), edge.pixels.end());
  for (int n : {edge.start, edge.end})
    for (HalfEdge& h : nodes_[n].half)
      if (h.edge == e) h.atStart = nodes_[n].half.size() > 0 && n == edge.start;
}

void Graph::RemoveNode(int n) {
  Node& node = nodes_[n];
  Unlink(n);
  node.state = kRemoved;
  // The cell no longer maps to a node, so NodeAt could create a fresh one there.
  nodeOf_[node.cell] = -1;
  if (node.inGrid) {
    std::erase(grid_[node.label][(node.y / s_.ri) * gridCols_ + node.x / s_.ri], n);
    node.inGrid = false;
  }
  ClearPartner(n);
  // The followers are taken out first, so the removed node keeps none.
  const std::vector<int> followers = std::move(node.followers);
  nodes_[n].followers.clear();
  for (int f : followers) {
    nodes_[f].partner = -1;
    nodes_[f].key = 0xFFFF;
    nodes_[f].unpaired = false;
    ToWork(f);
  }
}

void Graph::RemoveEdge(int e) {
  Edge& edge = edges_[e];
  if (!edge.alive) return;
  edge.alive = false;
  // The edge's pixels become neutral and free of any edge.
  for (int c : edge.pixels) plane_.label[c] = kNeutral, edgeOf_[c] = -1;
  edge.pixels.clear();
  const int s = edge.start, t = edge.end;
  for (int n : {s, t})
    std::erase_if(nodes_[n].half, [e](const HalfEdge& h) { return h.edge == e; });
  Settle(s);
  // A loop edge settles its single node once.
  if (t != s) Settle(t);
}

// A node that lost a line: gone without lines, merged away as a plain line
// pixel with two, otherwise back to the work list.
void Graph::Settle(int n) {
  Node& node = nodes_[n];
  if (node.state == kRemoved) return;
  if (node.half.empty()) {
    plane_.label[node.cell] = kNeutral;
    RemoveNode(n);
    return;
  }
  // With two lines and no bad run, the node is a plain line pixel.
  if (node.half.size() == 2 && !RunsOf(plane_.Pattern(node.cell)).bad) {
    const int e = node.half[0].edge;
    if (e != node.half[1].edge) {
      Merge(n);
      return;
    }
    // Both half edges are the same edge: a short closed loop through the node is dropped.
    if (edges_[e].length < s_.shortEdge) {
      RemoveEdge(e);
      return;
    }
  }
  ToWork(n);
  // A node left as an end loses its partner and joins the grid, so it can be paired afresh.
  if (IsEnd(n)) {
    ClearPartner(n);
    nodes_[n].unpaired = false;
    AddToGrid(n);
  }
}

void Graph::Merge(int n) {
  int e1 = nodes_[n].half[0].edge, e2 = nodes_[n].half[1].edge;
  // Orients the edges so the first ends at n and the second starts at n. For example, [p1, p2],
  // then n's cell, then [q1] become [p1, p2, cell, q1].
  if (edges_[e1].end != n) Reverse(e1);
  if (edges_[e2].start != n) Reverse(e2);
  Edge& first = edges_[e1];
  Edge& second = edges_[e2];
  const int cell = nodes_[n].cell;
  first.pixels.push_back(cell);
  edgeOf_[cell] = e1;
  for (int c : second.pixels) first.pixels.push_back(c), edgeOf_[c] = e1;
  first.length += second.length;
  first.end = second.end;
  second.alive = false;
  second.pixels.clear();
  for (HalfEdge& h : nodes_[first.end].half)
    if (h.edge == e2 && !h.atStart) h = {e1, false};
  nodes_[n].half.clear();
  RemoveNode(n);
  const int a = first.start, b = first.end;
  // When the merged line is short, its two far nodes are offered to each other.
  if (first.length < s_.shortEdge) Offer(a, b);
  ToWork(a);
  ToWork(b);
}

}  // namespace ridge::legacy
