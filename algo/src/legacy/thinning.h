// Thinning of the dark and bright regions of the pixel plane together into
// one-pixel skeletons; neutral (label 1) is background.
#pragma once

#include "legacy/pixel_plane.h"

namespace ridge::legacy {

void ThinLabels(PixelPlane& plane);

}  // namespace ridge::legacy
