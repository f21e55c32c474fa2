// Block segmentation of the grey crop into foreground, background and holes.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// Mean absolute deviation of a block's 64 pixels from their integer mean.
int BlockDeviation(const Plane& grey, int bx, int by);
// Ring cells background; every inner cell below 255 background when its
// deviation is below threshold (low byte), else foreground.
void ThresholdBlocks(const Plane& grey, int threshold, BlockMap& mask);
// One in-place pass over the inner cells: a cell flips when both cells of one
// of the opposite pairs (above/below and the two diagonals) have the other kind.
void CleanOppositePairs(BlockMap& mask);
// First foreground cell of block row `by` from the left and last from the right
// (searched down to column 1); false when the row has none.
bool RowForegroundSpan(const BlockMap& mask, int by, int& first, int& last);
// The classic segmentation: threshold, clean-up, row and column passes.
void SegmentClassic(const Plane& grey, int threshold, BlockMap& mask);

}  // namespace ridge::ext
