// The stages of the extraction, in the order the driver runs them. Images are
// W (the working image), N (the second image), M (orientation and mask) and R
// (the ridge map). Every number comes from the EngineContext.
#pragma once

#include <vector>

#include "context.h"
#include "feature_set.h"
#include "image.h"

namespace clientengine {

// Image preparation.
Image ResampleToWorking(const uint8_t* pixels, int width, int height, int workWidth, int workHeight);
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
};
Box FindCropBox(const Image& w, int minimumSide, int darkness);
void FillBackground(Image& w, const EngineContext& c);

// Enhancement.
void Smooth3x3(Image& img);
Image BoxMean(const Image& src, int radius);
void NoiseFilter(Image& w);
Image NormaliseContrast(const Image& w, const Image& localMean, int deviationRadius);
// One row of the normalisation: the pixel stretched from [mean - deviation,
// mean + deviation] (cut to 0..255) to 0..255.
void StretchContrast(const uint8_t* w, const uint8_t* localMean, const uint8_t* deviation, uint8_t* out, int count);

// Orientation field.
struct BlockField {
  int width = 0, height = 0;
  std::vector<uint8_t> orientation;  // 255: none
  std::vector<uint8_t> coherence;
};
BlockField BlockOrientation(const Image& n, int energyLimit);
// A block with at most 4 flowing blocks around it loses its orientation: flowing
// is coherence above `limit`, or with `measureBelow` a four-direction measure below it.
void CleanBlocks(BlockField& blocks, int limit, bool measureBelow = false);
// Ridge orientation into the low bits of M, coherence into `coherence` when given.
void PixelOrientation(const Image& n, int radius, int energyLimit, Image& m, Image* coherence);
// The same with the column sums of every window size as doubles: the plain form
// the 32-bit sums of small windows are checked against.
void PixelOrientationPlain(const Image& n, int radius, int energyLimit, Image& m, Image* coherence);

// Singular points.
struct BlockSingular {
  int bx, by, kind;
};
std::vector<BlockSingular> FindBlockSingularPoints(const BlockField& blocks);
int LocateSingularPoints(const std::vector<BlockSingular>& blocks, const Image& m, const EngineContext& c,
                         Minutia* out, int capacity);

// Segmentation: background bits into M; returns the quality. `flow` holds the
// pixel coherence, or on the alternative path the four-direction measure.
int SegmentAndRate(const Image& flow, const Minutia* singular, int singularCount, const EngineContext& c,
                   Image& m);

// Smoothing along the ridges.
void OrientedSmoothing(Image& w, const Image& m);
void IterativeSmoothing(Image& w, const EngineContext& c);
void AdaptiveSmoothing(Image& w, Image& m, Image& density, const Minutia* singular, int singularCount,
                       const EngineContext& c);

// Binarisation.
void PlainBinarise(Image& w, int radius);
// First adaptive binarisation: fills the smoothed density and the ridge map.
void AdaptiveBinarise(Image& w, const Image& m, const EngineContext& c, Image& density, Image& ridgeMap);
// Binarises W with the window that the density chooses at each pixel.
void BinariseByDensity(Image& w, const Image& density, const EngineContext& c, uint8_t densityMask);
void MajorityFilter(Image& w);
int RidgeDensity(const Image& binary, const Image& m);

// Skeleton and minutiae.
void Thin(Image& n, int iterations);
void BridgeGaps(Image& n, const Image& m, const EngineContext& c);
void RepairJunctions(Image& n, const Image& m, const EngineContext& c);
int DetectMinutiae(Image& n, const Image& m, const Image* ridgeMap, const EngineContext& c, Minutia* out,
                   int capacity);
int FilterMinutiae(Minutia* minutiae, int count, const Image& m, const EngineContext& c);

}  // namespace clientengine
