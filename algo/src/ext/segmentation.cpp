/*
 * Segments the grey crop into a block mask with four in-place steps that SegmentClassic runs in a
 * fixed order. The first thresholds each block's deviation, the second cleans single cells lying
 * between opposite neighbours, and a row pass and a column pass turn background cells enclosed by
 * foreground into holes. Each step reads the mask the previous one left, so reordering them
 * changes the result.
 */
#include "ext/segmentation.h"

namespace ridge::ext {

int BlockDeviation(const Plane& grey, int bx, int by) {
  int sum = 0;
  for (int y = 0; y < kBlock; ++y)
    for (int x = 0; x < kBlock; ++x) sum += grey.at(bx * kBlock + x, by * kBlock + y);
  // Integer division truncates the mean, and the returned deviation is truncated the same way.
  const int mean = sum / (kBlock * kBlock);
  int dev = 0;
  for (int y = 0; y < kBlock; ++y)
    for (int x = 0; x < kBlock; ++x) {
      const int d = grey.at(bx * kBlock + x, by * kBlock + y) - mean;
      dev += d < 0 ? -d : d;
    }
  return dev / (kBlock * kBlock);
}

void ThresholdBlocks(const Plane& grey, int threshold, BlockMap& mask) {
  const int t = threshold & 0xFF;
  for (int by = 0; by < kBH; ++by)
    for (int bx = 0; bx < kBW; ++bx) {
      if (by == 0 || by == kBH - 1 || bx == 0 || bx == kBW - 1) {
        mask.at(bx, by) = kBackground;
        continue;
      }
      // Inner cells already marked background keep that mark; SegmentClassic fills the mask with
      // foreground first, so there this never applies.
      if (mask.at(bx, by) == kBackground) continue;
      mask.at(bx, by) = BlockDeviation(grey, bx, by) < t ? kBackground : kForeground;
    }
}

void CleanOppositePairs(BlockMap& mask) {
  // Cells change in place in row order, so each cell sees the flips already made above and to its
  // left.
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const uint8_t pairs[3][2] = {{mask.at(bx, by - 1), mask.at(bx, by + 1)},
                                   {mask.at(bx + 1, by - 1), mask.at(bx - 1, by + 1)},
                                   {mask.at(bx - 1, by - 1), mask.at(bx + 1, by + 1)}};
      uint8_t& cell = mask.at(bx, by);
      const bool background = cell == kBackground;
      // Only the vertical and the two diagonal pairs are tested, in that order, and the first pair
      // that matches decides.
      for (const auto& pair : pairs) {
        const bool bothBackground = pair[0] == kBackground && pair[1] == kBackground;
        const bool bothForeground = pair[0] != kBackground && pair[1] != kBackground;
        if (!background && bothBackground) {
          cell = kBackground;
          break;
        }
        if (background && bothForeground) {
          cell = kForeground;
          break;
        }
      }
    }
}

bool RowForegroundSpan(const BlockMap& mask, int by, int& first, int& last) {
  first = last = -1;
  for (int bx = 0; bx < kBW && first < 0; ++bx)
    if (mask.at(bx, by) == kForeground) first = bx;
  for (int bx = kBW - 1; bx >= 1 && last < 0; --bx)
    if (mask.at(bx, by) == kForeground) last = bx;
  return first >= 0 && last >= 0;
}

namespace {

void RowPass(BlockMap& mask) {
  for (int by = 0; by < kBH; ++by) {
    int first, last;
    if (!RowForegroundSpan(mask, by, first, last)) continue;
    // The span's end cells become background, shrinking the row's foreground by one block on each
    // side; when first equals last, that single cell goes.
    mask.at(first, by) = kBackground;
    mask.at(last, by) = kBackground;
    // Only cells first+1 to last-2 can become holes: with first 2 and last 7, cells 3 to 5 may,
    // while cell 6 stays background.
    for (int bx = first + 1; bx <= last - 2; ++bx)
      if (mask.at(bx, by) == kBackground) mask.at(bx, by) = kHole;
  }
}

void ColumnPass(BlockMap& mask) {
  for (int bx = 0; bx < kBW; ++bx) {
    // With no foreground in the column, first stays kBH and last stays 0, so the fill loop below
    // does not run.
    int first = kBH, last = 0;
    for (int by = 0; by < kBH; ++by)
      if (mask.at(bx, by) == kForeground) {
        first = by;
        break;
      }
    for (int by = kBH - 1; by >= 1; --by)
      if (mask.at(bx, by) == kForeground) {
        last = by;
        break;
      }
    // Because this runs after RowPass, cells that RowPass turned to background inside a column's
    // span become holes here; the column's last foreground row is excluded.
    for (int by = first; by < last; ++by)
      if (mask.at(bx, by) == kBackground) mask.at(bx, by) = kHole;
  }
}

}  // namespace

void SegmentClassic(const Plane& grey, int threshold, BlockMap& mask) {
  // Filling the mask with foreground first leaves ThresholdBlocks' skip of background cells
  // nothing to skip.
  for (auto& v : mask.v) v = kForeground;
  ThresholdBlocks(grey, threshold, mask);
  CleanOppositePairs(mask);
  RowPass(mask);
  ColumnPass(mask);
}

}  // namespace ridge::ext
