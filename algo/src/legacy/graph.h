// The skeleton graph of the legacy extractor: nodes (line ends and branch
// points) joined by edges (chains of line pixels), and its clean-up.
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/pixel_plane.h"

namespace ridge::legacy {

enum NodeState : uint8_t { kRemoved = 0, kProcessed = 1, kInWork = 2, kInBucket = 3 };

struct HalfEdge {
  int edge;
  bool atStart;
};

struct Node {
  int16_t x = 0, y = 0;
  int cell = 0;
  uint8_t label = 0;
  uint8_t longEdges = 0;  // as last counted
  uint8_t state = kInWork;
  bool unpaired = false;
  bool inGrid = false;
  uint16_t key = 0xFFFF;  // squared distance to the partner
  int partner = -1;
  std::vector<int> followers;  // nodes whose partner this is
  std::vector<HalfEdge> half;
  int prev = -1, next = -1, list = -1;  // membership of one node list
};

struct Edge {
  int length = 0;  // units: axial 5, diagonal 7
  bool alive = true;
  int start = -1, end = -1;
  std::vector<int> pixels;  // line cells from the start node to the end node
};

struct GraphSettings {
  int ri;         // grid cell side, pixels
  int shortEdge;  // L: edges shorter than this are short, units
  int pairLimit;  // trunc(R x R): squared distances below this pair
};

// Builds the graph of the thinned plane and cleans it; fills `survivors` with
// the remaining nodes (positions) in done-list order. Returns 0 or -71..-80.
struct NodePosition {
  int16_t x, y;
};
int BuildAndCleanGraph(PixelPlane& plane, const GraphSettings& s, std::vector<NodePosition>& survivors);

}  // namespace ridge::legacy
