/*
 * Builds the binary ridge image and block maps by one of two routes. The classic chain runs
 * segmentation, voted and smoothed directions, two directional smoothing passes, remapping and
 * directional binarisation. The other route makes a single call into the enhancement library.
 */
#include "ext/preprocess.h"

#include "enhance/enhance.h"
#include "ext/orientation.h"
#include "ext/ridge_filters.h"
#include "ext/segmentation.h"
#include "ext/views.h"

namespace ridge::ext {

void PreprocessClassic(Plane& grey, int threshold, Preprocessed& out) {
  for (auto& v : out.smoothed.v) v = kForeground;
  SegmentClassic(grey, threshold, out.mask);
  EstimateDirectionsByVotes(grey, out.smoothed);
  for (int i = 0; i < kBlocks; ++i)
    if (out.mask.v[i] == kBackground) out.smoothed.v[i] = kBackground;
  SmoothDirectionsByVotes(out.smoothed, out.directions);
  SmoothAlongRidges(grey, out.ridges, out.directions);
  SmoothAlongRidges(out.ridges, grey, out.directions);
  ShowView(kViewSmoothed, grey, 255);
  // Remapping to angle order has to come after the smoothing passes, whose tap table is indexed in
  // estimation order, and before BinarizeByDirection, whose table is in angle order.
  RemapDirectionCodes(out.directions);
  for (int i = 0; i < kBlocks; ++i)
    if (out.smoothed.v[i] == kBackground) out.directions.v[i] = kBackground;
  BinarizeByDirection(grey, out.ridges, out.directions);
  CleanDiagonalLinks(out.ridges);
  ShowView(kViewBinary, out.ridges, 0);
}

bool PreprocessEnhanced(const Plane& grey, int threshold, bool spectral, Preprocessed& out) {
  for (auto& v : out.smoothed.v) v = kForeground;
  const bool ok = enhance::EnhanceRidgeImage(grey, threshold, spectral, out.ridges, out.smoothed, out.mask,
                                             out.directions) == 0;
  if (ok) ShowView(kViewBinary, out.ridges, 0);
  return ok;
}

}  // namespace ridge::ext
