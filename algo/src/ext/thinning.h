// Thinning of the binary ridge image to a one-pixel skeleton.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// Neighbour code: above-left 128, above 64, above-right 32, right 16,
// below-right 8, below 4, below-left 2, left 1 (a neighbour counts when non-zero).
int NeighbourCode(const Plane& image, int x, int y);

// Two alternating parallel sub-iterations until nothing changes; `ridges` is
// used as work space.
Plane Thin(Plane& ridges);
// The same scanning every row in every sub-iteration: the plain form Thin is
// checked against.
Plane ThinPlain(Plane& ridges);

}  // namespace ridge::ext
