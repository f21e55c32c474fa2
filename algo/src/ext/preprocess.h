// Pre-processing of the 256 x 288 crop: binary ridge image and block maps.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

struct Preprocessed {
  Plane ridges;        // 1 ridge, 0 anything else
  BlockMap smoothed;   // block map A: smoothed codes in estimation order, 255 background
  BlockMap mask;       // block map B: 30 foreground, 255 background, 128 hole
  BlockMap directions; // codes in angle order, 255 background and ring
};

// The classic chain. `grey` ends holding the directionally smoothed image.
void PreprocessClassic(Plane& grey, int threshold, Preprocessed& out);
// The enhancement path; false when a stage of it failed.
bool PreprocessEnhanced(const Plane& grey, int threshold, bool spectral, Preprocessed& out);

}  // namespace ridge::ext
