/*
 * Runs the enhancement stages in order on one image, with output serving as the working image:
 * contrast stretch, segmentation into a block mask, optional spectral boost, smoothing, block
 * directions, ridge periods, two rounds of directional filtering, then binarisation. MaskWhere
 * copies background cells from one block map into another, so later stages skip blocks outside the
 * print.
 */
#include "enhance/enhance.h"

#include "ext/ridge_filters.h"

namespace ridge::enhance {
namespace {

void MaskWhere(BlockMap& target, const BlockMap& test) {
  for (int i = 0; i < ext::kBlocks; ++i)
    if (test.v[i] == ext::kBackground) target.v[i] = ext::kBackground;
}

}  // namespace

int EnhanceRidgeImage(const Plane& source, int threshold, bool spectral, Plane& output, BlockMap& codes,
                      BlockMap& mask, BlockMap& directions) {
  Plane& image = output;
  Plane work = source;
  image = source;
  StretchContrast(image);
  work = image;

  // Every block starts as foreground before segmentation writes this map.
  for (auto& v : codes.v) v = ext::kForeground;
  SegmentByDeviation(work, threshold, codes);
  // Mask keeps the segmentation result, because codes is next handed to the direction estimate.
  mask = codes;

  if (spectral) RaiseSpectrum(image);

  BoxFilter(image.data(), ext::kW, ext::kH, 1);
  EstimateBlockDirections(image, codes);

  directions = mask;
  MaskWhere(codes, directions);
  SmoothDirectionMap(codes, directions);

  BlockMap periods;
  MaskWhere(directions, codes);
  EstimateRidgePeriods(image, periods, directions);
  // Two radius-2 passes smooth the periods more widely than one would.
  BoxFilter(periods.v.data(), ext::kBW, ext::kBH, 2);
  BoxFilter(periods.v.data(), ext::kBW, ext::kBH, 2);

  work = image;
  // Each round filters work into image before the along-ridge smoothing takes both planes.
  for (int round = 0; round < 2; ++round) {
    FilterByRidgeDirection(work, image, directions, periods);
    ext::SmoothAlongRidges(image, work, directions);
  }

  ext::RemapDirectionCodes(directions);
  MaskWhere(directions, codes);
  ext::BinarizeByDirection(work, image, directions);
  ext::CleanDiagonalLinks(image);
  return 0;
}

}  // namespace ridge::enhance
