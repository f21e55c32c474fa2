/*
 * Thins the dark and bright labels together, one side at a time. Every labelled pixel whose
 * pattern Deletable accepts starts as a candidate. Each sub-pass removes the candidates whose
 * axial neighbour in its direction differs, then re-tests the removed cells' neighbours. It stops
 * when no candidates remain or four sub-passes in a row remove nothing.
 */
#include "legacy/thinning.h"

#include <vector>

#include "legacy/patterns.h"

namespace ridge::legacy {
namespace {

bool IsSkeleton(const PixelPlane& plane, int c) { return plane.label[c] != kNeutral; }

}  // namespace

void ThinLabels(PixelPlane& plane) {
  std::vector<uint8_t> candidate(kCells, 0);
  std::vector<int> list, deleted;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int c = PixelPlane::Cell(x, y);
      if (IsSkeleton(plane, c) && Deletable(plane.Pattern(c))) candidate[c] = 1, list.push_back(c);
    }
  // Sub-passes test east, south, west, north in turn; a candidate goes when
  // its neighbour in the test direction carries another label.
  int idle = 0;
  for (int pass = 0; !list.empty() && idle < 4; ++pass) {
    const int offset = kNeighbourOffset[(pass % 4) * 2];
    deleted.clear();
    // All of a sub-pass's deletions are chosen before any label changes, so the list's order does
    // not matter.
    for (int c : list)
      if (plane.label[c + offset] != plane.label[c]) deleted.push_back(c);
    idle = deleted.empty() ? idle + 1 : 0;
    for (int c : deleted) plane.label[c] = kNeutral, candidate[c] = 0;
    for (int c : deleted)
      for (int k = 0; k < 8; ++k) {
        const int n = c + kNeighbourOffset[k];
        if (!IsSkeleton(plane, n)) continue;
        const bool now = Deletable(plane.Pattern(n));
        // The candidate flag keeps a cell from entering the list twice; cells no longer deletable
        // are dropped by the erase below.
        if (now && !candidate[n]) list.push_back(n);
        candidate[n] = now;
      }
    std::erase_if(list, [&](int c) { return !candidate[c]; });
  }
}

}  // namespace ridge::legacy
