// Block-directional filters shared by the classic chain and the enhancement path.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// Every pixel of an inner block with code 0..7 (filter order) becomes the mean
// of 5 or 7 pixels along the block's ridge direction; other pixels of dst stay.
void SmoothAlongRidges(const Plane& src, Plane& dst, const BlockMap& codes);
// Filter order to angle order (code x 22.5 degrees); other values stay.
void RemapDirectionCodes(BlockMap& codes);
// Ridge (1) where the pixels along the block's direction (angle order) are
// darker-or-equal weighted against those across it; ring cells of codes
// become 255.
void BinarizeByDirection(const Plane& src, Plane& dst, BlockMap& codes);
// Removes isolated diagonal links of a binary image (2 x 2 windows holding only
// a diagonal pair).
void CleanDiagonalLinks(Plane& binary);

// SmoothAlongRidges and BinarizeByDirection one pixel at a time: the plain
// forms the vector forms are checked against.
void SmoothAlongRidgesPlain(const Plane& src, Plane& dst, const BlockMap& codes);
void BinarizeByDirectionPlain(const Plane& src, Plane& dst, BlockMap& codes);

}  // namespace ridge::ext
