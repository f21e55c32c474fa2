// The skeleton graph's working state, shared by building, editing and
// clean-up.
#pragma once

#include <vector>

#include "legacy/graph.h"
#include "legacy/patterns.h"

namespace ridge::legacy {

// Consistency failures of the graph.
inline constexpr int kErrTracedTwice = -71;
// Trace finds a line pixel with no way onward.
inline constexpr int kErrLineBroken = -72;
inline constexpr int kErrEdgeEnds = -73;
inline constexpr int kErrNoSettle = -80;

// Nodes and edges are referenced by index. Removed ones stay in the vectors, marked kRemoved or
// not alive, so indices never shift.
class Graph {
 public:
  Graph(PixelPlane& plane, const GraphSettings& s);
  int Build();
  int Clean();
  void Survivors(std::vector<NodePosition>& out) const;

 private:
  // List ids are work, done, then bucket 2 + k for pairing key k. Clean empties the buckets from
  // key 0 upwards, so nearer pairs are bridged first.
  enum : int { kWork = 0, kDone = 1, kFirstBucket = 2 };

  // Building.
  int NodeAt(int cell);
  int Trace(int node, int cell, int dir, std::vector<uint8_t>& remaining, const std::vector<uint8_t>& isNode);
  void OpenLoops(const std::vector<uint8_t>& isNode);

  // Lists.
  void Link(int n, int list);
  void Unlink(int n);
  void ToWork(int n);

  // Editing.
  bool IsEnd(int n) const;
  // Gives the far end of e from n. For a loop edge it gives n itself.
  int Other(int e, int n) const { return edges_[e].start == n ? edges_[e].end : edges_[e].start; }
  void Reverse(int e);
  void RemoveEdge(int e);
  void Settle(int n);
  void Merge(int n);
  void RemoveNode(int n);
  void SetPartner(int a, int b, int key);
  void ClearPartner(int a);
  void AddToGrid(int n);
  void Offer(int a, int b);
  int Distance2(int a, int b) const;

  // Clean-up.
  void Examine(int a);
  void Pair(int a);
  void Bridge(int a);
  bool Touches(int cell, int e) const;
  void JoinLines(int a, int b, int s, int t, const std::vector<int>& bridge);

  PixelPlane& plane_;
  GraphSettings s_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  // For each cell, the node or edge occupying it, or -1 if none.
  std::vector<int> nodeOf_, edgeOf_;
  std::vector<int> head_, tail_;
  int gridCols_, gridRows_;
  // Lists of end nodes per grid cell of side ri, indexed by the node's label.
  std::vector<std::vector<int>> grid_[3];  // by label: dark 0, bright 2
};

}  // namespace ridge::legacy
