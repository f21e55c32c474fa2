// Pairs of minutiae of a template slot, sorted by distance and bucketed by
// their first relative angle.
#pragma once

#include <cstdint>
#include <vector>

#include "context.h"
#include "matcher_state.h"

namespace clientengine {

struct PairRange {
  int minimum, maximum;
  bool bothDirections;  // the first template stores every pair both ways
  int cap;              // at most this many pairs (0: no cap)
  bool capAfterSort;    // the cap keeps the shortest pairs rather than the first made
};

// Presence flags and centre of the slot's feature set, then its pairs.
void BuildPairs(TemplateSlot& slot, const PairRange& range, PairScratch& scratch);

// Turns the slot's points and grid by rho about its centre. Its pairs stay
// as built: a pair's turned line is (line + rho) % 120. `gridCopy` receives
// the grid before the turn.
void RotateSlot(TemplateSlot& slot, int rho, bool turnGrid, std::vector<uint8_t>& gridCopy);
// Moves the slot's points and grid by (dx, dy); `gridCopy` as for RotateSlot.
void ShiftSlot(TemplateSlot& slot, int dx, int dy, std::vector<uint8_t>& gridCopy);
// Orientation similarity of two grids, per mille (1000 when no cell is shared).
int GridSimilarity(const FeatureSet& a, const FeatureSet& b);

}  // namespace clientengine
