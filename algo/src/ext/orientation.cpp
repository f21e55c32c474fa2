/*
 * Turns the grey crop into one direction code per 8 x 8 block and then smooths the codes.
 * EstimateDirectionsByVotes binarises the crop tile by tile, lets every pixel of each inner block
 * vote through kVotes by its neighbour pattern, and keeps the code with most votes.
 * SmoothDirectionsByVotes then repeatedly replaces each block by the most frequent code around it.
 * Only codes 0..7 vote, and the mode filter never rewrites blocks holding kBackground or kHole.
 */
#include "ext/orientation.h"

#include <array>

namespace ridge::ext {
namespace {

// Bit k of entry c votes for direction code k when a pixel's eight binarised
// neighbours form code c.
constexpr std::array<uint8_t, 256> kVotes = {
    0xFF, 0x32, 0x61, 0x20, 0xC8, 0x01, 0x40, 0x01, 0x94, 0x10, 0x02, 0x02, 0xA0, 0x20, 0x20, 0x20,
    0x94, 0x50, 0x08, 0x40, 0x80, 0x40, 0x08, 0x40, 0xFF, 0x32, 0x61, 0x20, 0xC8, 0x01, 0x40, 0x01,
    0xC8, 0x04, 0x50, 0x10, 0xFF, 0x32, 0x61, 0x20, 0x80, 0x04, 0x10, 0x10, 0x94, 0x10, 0x02, 0x02,
    0xA0, 0x65, 0x3A, 0x73, 0x94, 0x50, 0x08, 0x40, 0xC8, 0x04, 0x50, 0x10, 0xFF, 0x32, 0x61, 0x20,
    0x61, 0xA0, 0xFF, 0x32, 0x50, 0x95, 0xC8, 0x01, 0x08, 0x80, 0x94, 0x10, 0x3A, 0xB6, 0xA0, 0x20,
    0x02, 0xCA, 0x94, 0x50, 0x10, 0xDC, 0x80, 0x40, 0x61, 0xA0, 0xFF, 0x32, 0x50, 0x95, 0xC8, 0x01,
    0x40, 0x80, 0xC8, 0x04, 0x61, 0xA0, 0xFF, 0x32, 0x08, 0x80, 0x80, 0x04, 0x08, 0x80, 0x94, 0x10,
    0x20, 0xE9, 0xA0, 0x65, 0x02, 0xCA, 0x94, 0x50, 0x40, 0x80, 0xC8, 0x04, 0x61, 0xA0, 0xFF, 0x32,
    0x32, 0xFF, 0xA0, 0x61, 0x04, 0xC8, 0x80, 0x40, 0x50, 0x94, 0xCA, 0x02, 0x65, 0xA0, 0xE9, 0x20,
    0x10, 0x94, 0x80, 0x08, 0x04, 0x80, 0x80, 0x08, 0x32, 0xFF, 0xA0, 0x61, 0x04, 0xC8, 0x80, 0x40,
    0x01, 0xC8, 0x95, 0x50, 0x32, 0xFF, 0xA0, 0x61, 0x40, 0x80, 0xDC, 0x10, 0x50, 0x94, 0xCA, 0x02,
    0x20, 0xA0, 0xB6, 0x3A, 0x10, 0x94, 0x80, 0x08, 0x01, 0xC8, 0x95, 0x50, 0x32, 0xFF, 0xA0, 0x61,
    0x20, 0x61, 0x32, 0xFF, 0x10, 0x50, 0x04, 0xC8, 0x40, 0x08, 0x50, 0x94, 0x73, 0x3A, 0x65, 0xA0,
    0x02, 0x02, 0x10, 0x94, 0x10, 0x10, 0x04, 0x80, 0x20, 0x61, 0x32, 0xFF, 0x10, 0x50, 0x04, 0xC8,
    0x01, 0x40, 0x01, 0xC8, 0x20, 0x61, 0x32, 0xFF, 0x40, 0x08, 0x40, 0x80, 0x40, 0x08, 0x50, 0x94,
    0x20, 0x20, 0x20, 0xA0, 0x02, 0x02, 0x10, 0x94, 0x01, 0x40, 0x01, 0xC8, 0x20, 0x61, 0x32, 0xFF};

// Binarises the grey crop in 16 x 16 tiles against the tile mean.
Plane BinariseTiles(const Plane& grey) {
  Plane bin;
  for (int ty = 0; ty < kH / kOrientTile; ++ty)
    for (int tx = 0; tx < kW / kOrientTile; ++tx) {
      int sum = 0;
      for (int y = 0; y < kOrientTile; ++y)
        for (int x = 0; x < kOrientTile; ++x) sum += grey.at(tx * kOrientTile + x, ty * kOrientTile + y);
      // The integer tile mean is capped, so a tile averaging 253 is thresholded at 250 and its
      // pixels of 251 and above become 1.
      int mean = sum / (kOrientTile * kOrientTile);
      if (mean > kOrientTileMeanCap) mean = kOrientTileMeanCap;
      for (int y = 0; y < kOrientTile; ++y)
        for (int x = 0; x < kOrientTile; ++x) {
          const int px = tx * kOrientTile + x, py = ty * kOrientTile + y;
          bin.at(px, py) = grey.at(px, py) > mean ? 1 : 0;
        }
    }
  return bin;
}

// Reads the 3 x 3 neighbourhood of every block pixel with unchecked at(), so bx and by must name
// an inner block; the caller skips the ring.
uint8_t VoteBlock(const Plane& bin, int bx, int by) {
  int votes[8] = {};
  for (int y = by * kBlock; y < by * kBlock + kBlock; ++y)
    for (int x = bx * kBlock; x < bx * kBlock + kBlock; ++x) {
      // Example: when only the right neighbour is set the code is 8, and kVotes[8] says which
      // counters rise.
      const int code = (bin.at(x - 1, y - 1) ? 128 : 0) | (bin.at(x, y - 1) ? 64 : 0) |
                       (bin.at(x + 1, y - 1) ? 32 : 0) | (bin.at(x - 1, y) ? 16 : 0) | (bin.at(x + 1, y) ? 8 : 0) |
                       (bin.at(x - 1, y + 1) ? 4 : 0) | (bin.at(x, y + 1) ? 2 : 0) | (bin.at(x + 1, y + 1) ? 1 : 0);
      const uint8_t bits = kVotes[code];
      for (int k = 0; k < 8; ++k)
        if (bits & (1 << k)) ++votes[k];
    }
  // The comparison is strict, so ties go to the lowest code and a block with no votes gets 0.
  int best = 0;
  for (int k = 1; k < 8; ++k)
    if (votes[k] > votes[best]) best = k;
  return static_cast<uint8_t>(best);
}

// The most frequent direction code of the window; the cell's own code wins ties.
uint8_t ModeOf(const BlockMap& codes, int bx, int by, int radius) {
  int count[8] = {};
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const uint8_t c = codes.at(bx + dx, by + dy);
      if (c < 8) ++count[c];
    }
  const uint8_t own = codes.at(bx, by);
  // Radius 1 covers 9 cells and radius 2 covers 25; codes of 8 and above are not counted.
  int best = own;
  for (int c = 0; c < 8; ++c)
    if (count[c] > count[best]) best = c;
  return static_cast<uint8_t>(best);
}

bool Smoothable(uint8_t code) { return code != kBackground && code != kHole; }

}  // namespace

void EstimateDirectionsByVotes(const Plane& grey, BlockMap& codes) {
  const Plane bin = BinariseTiles(grey);
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) codes.at(bx, by) = VoteBlock(bin, bx, by);
  // The column loop runs last over all rows, so the four corners end as 2.
  for (int bx = 0; bx < kBW; ++bx) codes.at(bx, 0) = codes.at(bx, kBH - 1) = 0;
  for (int by = 0; by < kBH; ++by) codes.at(0, by) = codes.at(kBW - 1, by) = 2;
}

void SmoothDirectionsByVotes(BlockMap& codes, BlockMap& smoothed) {
  for (int pass = 0; pass < kDirectionSmoothingPasses; ++pass) {
    // Every pass reads only the previous pass's codes, so new values do not feed their neighbours
    // within the same pass.
    smoothed = codes;
    for (int by = 2; by <= kBH - 3; ++by)
      for (int bx = 2; bx <= kBW - 3; ++bx) {
        if (!Smoothable(codes.at(bx, by))) continue;
        // The centre rectangle uses a 3 x 3 window and the rest of the interior 5 x 5, which this
        // loop's two-block margin keeps inside the map.
        const bool centre = by >= kCentreRowFirst && by <= kCentreRowLast && bx >= kCentreColFirst &&
                            bx <= kCentreColLast;
        smoothed.at(bx, by) = ModeOf(codes, bx, by, centre ? 1 : 2);
      }
    for (int by = 1; by <= kBH - 2; ++by)
      for (int bx = 1; bx <= kBW - 2; ++bx) {
        // Blocks one step in from the border only fit a 3 x 3 window.
        const bool edge = by == 1 || by == kBH - 2 || bx == 1 || bx == kBW - 2;
        if (edge && Smoothable(codes.at(bx, by))) smoothed.at(bx, by) = ModeOf(codes, bx, by, 1);
      }
    codes = smoothed;
  }
  // Here the column loop skips the first and last rows, so the corners stay 0; codes keeps the
  // ring it was given.
  for (int bx = 0; bx < kBW; ++bx) smoothed.at(bx, 0) = smoothed.at(bx, kBH - 1) = 0;
  for (int by = 1; by < kBH - 1; ++by) smoothed.at(0, by) = smoothed.at(kBW - 1, by) = 2;
}

}  // namespace ridge::ext
