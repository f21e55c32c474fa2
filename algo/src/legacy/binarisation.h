// Ternary binarisation of the legacy extractor: every pixel dark, neutral or
// bright against the mean of its window, where the window's variance is high.
#pragma once

#include <cstdint>

#include "legacy/pixel_plane.h"

namespace ridge::legacy {

struct BinarisationSettings {
  int ri;               // the radius rounded: window rows y - ri + 8 .. y + ri - 8
  int varianceLimit;    // trunc(d x d)
  int lowOffset;        // label 0 at or below mean + low
  int highOffset;       // label 2 above mean + high
  int minLabelled;      // fewer dark and bright pixels fail the run
};

// Labels the w x h image into the plane. Returns 0, or -3 when too few pixels
// were labelled dark or bright.
int Binarise(const uint8_t* image, const BinarisationSettings& s, PixelPlane& plane);

}  // namespace ridge::legacy
