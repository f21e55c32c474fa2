// The stages of the extraction pipeline and the maps they pass on.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline.h"

namespace hollis {

// Constants of the engine, at 500 dpi.
namespace pp {
inline constexpr int kClipLevel = 250;
inline constexpr uint8_t kBackground = 255;
inline constexpr uint8_t kNoDirection = 255;
inline constexpr int kHalfTurn = 252;
inline constexpr int kTurn = 504;
inline constexpr int kBlock = 12;
inline constexpr int kCoarseBlock = 48;
inline constexpr int kContrastRadius = 5;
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
inline constexpr int kMaxTable = 198;
inline constexpr int kMaxCandidates = 498;
inline constexpr int kFacingReach = 12;
inline constexpr int kDirectionRadius = 8;
inline constexpr int kQualityOffset = 55;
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
};

struct Grid {
  int rows = 0, cols = 0, top = 0, left = 0, size = 12;
  int Count() const { return rows * cols; }
  // Block index of pixel (y, x), or -1 outside the grid.
  int At(int y, int x) const {
    const int r = y < top ? -1 : (y - top) / size, c = x < left ? -1 : (x - left) / size;
    return r < 0 || c < 0 || r >= rows || c >= cols ? -1 : r * cols + c;
  }
};

// Everything the stages share for one call.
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
  int imageClass = 7;
  int foregroundBlocks = 0;  // blocks with usable ridge terms
  int minimum = 0, maximum = 250, contrast = 0;
  int Index(int y, int x) const { return y * width + x; }
};

// The sine and cosine of 504 steps per turn in 1/1024.
const int16_t* SineTable();
const int16_t* CosineTable();

// Low and high grey levels of the square of `radius` around every pixel: the
// levels at which the count from either end reaches the window's pixel count
// divided by (2 x radius + 1). Pixels of value >= `ignoreFrom` are not counted.
void LocalLevels(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                 std::vector<uint8_t>& low, std::vector<uint8_t>& high);

// Sum of an oriented half-line walk (both half-lines and the centre) along `dir`.
struct LineStats {
  int sum = 0, squares = 0, count = 0;
};
LineStats WalkHalfLine(const Work& w, const std::vector<uint8_t>& image, int y, int x, int dir, int steps, int sign);

void Preprocess(Work& w);             // clip, smoothing, local contrast, foreground, 16 levels
void EstimateOrientation(Work& w);    // pixel directions, block directions, repair
void EstimatePeriods(Work& w);        // coarse periods and block classes
void EnhanceAndBinarise(Work& w);     // two enhancement passes and the binary ridge image
void RateBlocks(Work& w);             // block quality levels
int DetectMinutiae(Work& w, uint8_t* minutiae, uint8_t histogram[16], BlockCounts& blocks, int maxCount);

}  // namespace hollis
