/*
 * Turns a thresholded block map into the foreground mask: opposite pairs cleaned, two erosions
 * then two dilations over the inner cells, a closing over the whole map with its outer ring forced
 * to background, and background cells inside each row's foreground span marked as holes. MorphPass
 * reads a snapshot, so each cell's result depends only on the previous pass.
 */
#include "enhance/enhance.h"
#include "ext/segmentation.h"

namespace ridge::enhance {
namespace {

using ext::kBackground;
using ext::kBH;
using ext::kBW;
using ext::kForeground;

constexpr int kMorphologyPasses = 2;

// One erosion (all nine cells foreground) or dilation (any of nine) pass over
// the cells from `first` to `last`; cells outside that range count as background.
void MorphPass(BlockMap& mask, bool erode, int first, int lastX, int lastY) {
  const BlockMap before = mask;
  auto foreground = [&](int x, int y) {
    if (x < first || y < first || x > lastX || y > lastY) return false;
    return before.at(x, y) == kForeground;
  };
  for (int by = first; by <= lastY; ++by)
    for (int bx = first; bx <= lastX; ++bx) {
      int count = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) count += foreground(bx + dx, by + dy) ? 1 : 0;
      // A cell with 8 of its 9 cells foreground goes off when eroding but stays on when dilating.
      const bool on = erode ? count == 9 : count > 0;
      mask.at(bx, by) = on ? kForeground : kBackground;
    }
}

}  // namespace

void SegmentByDeviation(const Plane& image, int threshold, BlockMap& mask) {
  ext::ThresholdBlocks(image, threshold, mask);
  ext::CleanOppositePairs(mask);
  ErodeDilateMask(mask, kMorphologyPasses);
  CloseMask(mask);
  MarkGaps(mask);
}

void ErodeDilateMask(BlockMap& mask, int n) {
  // With the range starting at 1, every cell next to the range edge has a neighbour outside it, so
  // erosion clears it and only dilation can bring it back.
  for (int i = 0; i < n; ++i) MorphPass(mask, true, 1, kBW - 2, kBH - 2);
  for (int i = 0; i < n; ++i) MorphPass(mask, false, 1, kBW - 2, kBH - 2);
}

void CloseMask(BlockMap& mask) {
  MorphPass(mask, false, 0, kBW - 1, kBH - 1);
  MorphPass(mask, true, 0, kBW - 1, kBH - 1);
  // The dilation may have turned border cells on, so the outer ring is reset.
  for (int bx = 0; bx < kBW; ++bx) mask.at(bx, 0) = mask.at(bx, kBH - 1) = kBackground;
  for (int by = 0; by < kBH; ++by) mask.at(0, by) = mask.at(kBW - 1, by) = kBackground;
}

void MarkGaps(BlockMap& mask) {
  for (int by = 0; by < kBH; ++by) {
    int first, last;
    if (!ext::RowForegroundSpan(mask, by, first, last)) continue;
    // Only background strictly between the row's first and last foreground cells becomes a hole.
    for (int bx = first + 1; bx < last; ++bx)
      if (mask.at(bx, by) == kBackground) mask.at(bx, by) = ext::kHole;
  }
}

}  // namespace ridge::enhance
