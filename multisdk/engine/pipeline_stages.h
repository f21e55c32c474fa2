// The stages of the extraction pipeline and the maps they pass on.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "block_field.h"
#include "oriented_walk.h"
#include "pipeline.h"

namespace hollis {

// Constants of the engine, at 500 dpi.
namespace pp {
inline constexpr int kMinResolution = 200;
inline constexpr int kMaxResolution = 500;
inline constexpr int kMinSide = 50;
inline constexpr int kMaxSide = 512;
inline constexpr int kCropBlock = 12;
inline constexpr int kClipLevel = 250;
inline constexpr uint8_t kBackground = 255;
inline constexpr uint8_t kNoDirection = 255;
inline constexpr int kHalfTurn = 252;
inline constexpr int kTurn = 504;
inline constexpr int kBlock = 12;
inline constexpr int kCoarseBlock = 48;
inline constexpr int kContrastRadius = 5;
inline constexpr int kHalfBlockCoherence = 21;
inline constexpr int kKnownBlockCoherence = 80;
inline constexpr int kCoarseFillThresholds[] = {200, 250, 300, 350, 400, 450};
inline constexpr int kOrientationRadius = 15;
inline constexpr int kUsableUncertainty = 230;
inline constexpr int kRepairUncertainty = 80;
inline constexpr int kRepairPixelUncertainty = 100;
inline constexpr int kRepairTolerance = 15;
inline constexpr int kPeriodRadius = 20;
inline constexpr int kMinHalfPeriod = 3;
inline constexpr int kMaxHalfPeriod = 8;
inline constexpr int kRidgeLevel = 48;
inline constexpr int kGoodBlockLevel = 11;
inline constexpr int kKeepBlockLevel = 12;
inline constexpr int kUnusableLevel = 15;
inline constexpr int kLevelTrials = 14;
inline constexpr int kMaxTable = 198;
inline constexpr int kMaxCandidates = 498;
inline constexpr int kSpurLength = 3;         // shortest spur length, raised in poor blocks
inline constexpr int kLeastEndingTrace = 4;   // shortest trace of an ending candidate
inline constexpr int kLeastBranchTrace = 3;   // shortest branch of a bifurcation candidate
inline constexpr int kFacingReach = 12;
inline constexpr int kDirectionRadius = 8;
inline constexpr int kQualityOffset = 55;
inline constexpr int kSkeletonBorder = 4;
inline constexpr int kBridgeMaxSquared = 6400;
}  // namespace pp

struct Scale {
  int r = 500;        // resolution
  int s = 1024;       // r x 1024 / 500
  int B = 12;         // block size
  int coarse = 48;    // coarse block size
  int back = 1024;    // back-scale factor
  int limit1 = 0, limit2 = 10;
  int Of(int length) const { return (s * length + 512) / 1024; }
  int ToRef(int c) const { return (c * back + 512) / 1024; }
  static Scale For(int resolution);
};

struct Grid {
  int rows = 0, cols = 0, top = 0, left = 0, size = 12;
  int Count() const { return rows * cols; }
  // Block index of pixel (y, x), or -1 outside the grid.
  int At(int y, int x) const {
    const int r = y < top ? -1 : (y - top) / size, c = x < left ? -1 : (x - left) / size;
    return r < 0 || c < 0 || r >= rows || c >= cols ? -1 : r * cols + c;
  }
  // Whole blocks of `size` centred in a width x height image.
  static Grid Centred(int width, int height, int size);
};

// An 8-bit grey image with its resolution.
struct GreyPlane {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0, resolution = 500;
};

// Everything the stages share for one call. One per thread, reused from call
// to call so that the maps keep their memory.
struct Work {
  int width = 0, height = 0;
  int mode = 0;
  Scale scale;
  Grid grid;
  std::vector<uint8_t> grey;        // input, then the contrast-normalised image (0..250, 255 background)
  std::vector<uint8_t> levels16;    // 16-level image
  std::vector<uint8_t> direction;   // ridge orientation 0..251, 255 none
  std::vector<uint8_t> uncertainty; // 0 no data, else 1..255
  std::vector<uint8_t> enhanced;    // second enhancement pass
  std::vector<uint8_t> ridges;      // 1 ridge, 0 valley
  std::vector<uint8_t> blockForeground;
  std::vector<uint8_t> blockDirection;
  std::vector<uint8_t> blockUncertainty;
  std::vector<uint8_t> blockClass;
  std::vector<uint8_t> blockQuality;  // 0..15
  std::vector<int> blockOf;           // block index of every pixel, -1 outside the grid
  BlockField coarse;                  // the coarse orientation field
  int imageClass = 7;
  int foregroundBlocks = 0;  // blocks with usable ridge terms
  int minimum = 0, maximum = 250, contrast = 0;
  int Index(int y, int x) const { return y * width + x; }
  // Sets the geometry and the scale values for an image of this size.
  void Begin(int imageWidth, int imageHeight, int resolution, int pipelineMode);
};

// Low and high grey levels of the square of `radius` around every pixel: the
// levels at which the count from either end reaches the window's pixel count
// divided by (2 x radius + 1). Pixels of value >= `ignoreFrom` are not counted.
// Where `wanted` is given and 0 the levels are not searched (0 and 255).
void LocalLevels(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                 std::vector<uint8_t>& low, std::vector<uint8_t>& high, const uint8_t* wanted = nullptr);


// Step 2: normalisation to the working geometry.
void Resample(GreyPlane& image, int resolution);
void BlockVarianceSums(const GreyPlane& image, std::vector<int64_t>& rowSums, std::vector<int64_t>& colSums);
int CropStart(const std::vector<int64_t>& lineSums, int cropLength, int length);
void Crop(GreyPlane& image, int height, int width);
void Normalise(GreyPlane& image, const PipelineParams& params);

// Step 4: clip, smoothing, local contrast, foreground, 16 levels.
void Preprocess(Work& w);
// The bin (0..15) of every grey level: 16 bins of equal count over the
// histogram `hist` of `total` pixels.
std::array<uint8_t, 256> SixteenLevelBins(const std::array<int, 256>& hist, int total);
// Step 5: the half-block coarse orientation field and its fill passes.
void HalfBlockTerms(const std::vector<uint8_t>& levels, int width, int height, const Grid& grid, BlockField& half);
void PoolBlockTerms(const BlockField& half, BlockField& blocks);
void EstimateCoarseField(Work& w);
// Step 6 and the block directions of step 7.
void EstimatePixelOrientation(Work& w);
// A pixel's ridge direction and uncertainty from its window's mean gradient
// terms a and b (each -127..127): worked out, and looked up in a table of all pairs.
struct PixelShape {
  uint8_t direction = 0, uncertainty = 0;
};
PixelShape PixelShapeOf(int a, int b);
PixelShape LookUpPixelShape(int a, int b);
void EstimateBlockDirections(Work& w);
// Step 7: ridge periods and block classes, then enhancement; step 8: binarisation.
void EstimatePeriods(Work& w);
// Coarse blocks whose period is not clear (P1 > 0, P1 != P2) take it from the
// mean of the clear ones around them (P1 = P2), in row order; `p1` is changed in place.
void RepairPeriods(std::vector<int>& p1, const std::vector<int>& p2, int rows, int cols);
void EnhanceAndBinarise(Work& w);
// Step 9: block quality levels.
void RateBlocks(Work& w);
void AssignLevels(BlockField& field, const std::vector<uint8_t>& foreground, int foregroundBlocks, int t0, int step,
                  std::vector<uint8_t>& levels);
// Steps 10 to 16.
int DetectMinutiae(Work& w, uint8_t* minutiae, uint8_t histogram[16], BlockCounts& blocks, int maxCount);

}  // namespace hollis
