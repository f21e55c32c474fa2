/*
 * Turns the caller's grey image into a feature set. The image is resampled to a 500 dpi working
 * image and may be cropped to a box. It then goes through the stage list, which fills minutiae,
 * singular points and the block orientation grid. In write-back modes the result is scaled back
 * over the caller's pixels. On the crop path the stages see only the box, and coordinates and the
 * grid are then shifted back into full-image terms. The quality score from the stages becomes 0 or
 * the low-quality warning unless the raw-quality switch is set.
 */
#include "extraction.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "clientengine/engine.h"
#include "four_direction.h"
#include "stages.h"

namespace clientengine {
namespace {

// The stage list on the working image W: fills the feature set and returns the quality.
int RunStages(Image& w, FeatureSet& fs, const EngineContext& c) {
  // M starts all zero and collects the background flag and per-pixel orientation; ridgeMap is
  // filled only by adaptive binarisation and is read only when the ridge-map switch is on.
  Image n, m(w.width, w.height, 0), ridgeMap;
  if (c.backgroundFill) FillBackground(w, c);

  if (c.noiseFilter) NoiseFilter(w);
  if (c.extraInputSmoothing) Smooth3x3(w);
  Smooth3x3(w);

  n = NormaliseContrast(w, BoxMean(w, c.localMeanRadius), c.deviationRadius);
  if (c.extraNormalisedSmoothing) Smooth3x3(n);
  if (c.alternativePath) Smooth3x3(n);
  Smooth3x3(n);

  BlockField blocks = c.alternativePath ? BlockFourDirection(n, c.altBlockEnergyLimit)
                                        : BlockOrientation(n, c.gradientEnergyLimit);
  if (c.alternativePath) CleanBlocks(blocks, c.altBlockCleaningLimit, true);
  else CleanBlocks(blocks, c.coherenceLimit);
  // The grid stays empty unless the context keeps it; copied block rows and columns are clipped to
  // kGrid - 1, and cells not copied hold kNone.
  fs.gridWidth = fs.gridHeight = 0;
  if (c.keepOrientationGrid) {
    fs.gridWidth = std::min(blocks.width, kGrid - 1);
    fs.gridHeight = std::min(blocks.height, kGrid - 1);
    std::memset(fs.grid, kNone, sizeof fs.grid);
    for (int y = 0; y < fs.gridHeight; ++y)
      for (int x = 0; x < fs.gridWidth; ++x) fs.grid[y * kGrid + x] = blocks.orientation[size_t(y) * blocks.width + x];
  }
  const std::vector<BlockSingular> blockSingular = FindBlockSingularPoints(blocks);

  Image flow;
  if (c.alternativePath) FourDirectionPixels(n, c.pixelOrientationRadius, c.altPixelOrientationLimit, m, flow);
  else PixelOrientation(n, c.pixelOrientationRadius, c.gradientEnergyLimit, m, &flow);
  fs.singularCount = LocateSingularPoints(blockSingular, m, c, fs.singular, kMaxPackedSingular);
  const int quality = SegmentAndRate(flow, fs.singular, fs.singularCount, c, m);
  // The flow measure is needed only for segmentation and rating, so its buffer is released here.
  flow = Image();

  OrientedSmoothing(w, m);
  if (c.adaptiveBinarisation) AdaptiveBinarise(w, m, c, n, ridgeMap);
  else PlainBinarise(w, c.mediumBinarisationRadius);

  if (c.iterativeSmoothingPasses || c.baseSmoothingPasses || c.extraSmoothingPasses) {
    if (c.iterativeSmoothingPasses) IterativeSmoothing(w, c);
    if (c.baseSmoothingPasses + c.extraSmoothingPasses)
      AdaptiveSmoothing(w, m, n, fs.singular, fs.singularCount, c);
    if (c.adaptiveBinarisation) BinariseByDensity(w, n, c, 0xF8);
    else PlainBinarise(w, c.mediumBinarisationRadius);
  }
  MajorityFilter(w);

  n = w;
  // Ridge density is taken from the binarised image before thinning, so the header does not depend
  // on the skeleton.
  fs.header = uint8_t(RidgeDensity(n, m));
  Thin(n, c.thinningIterations);
  BridgeGaps(n, m, c);
  RepairJunctions(n, m, c);
  fs.minutiaCount = DetectMinutiae(n, m, c.ridgeMap ? &ridgeMap : nullptr, c, fs.minutiae, kMaxMinutiae);
  fs.minutiaCount = FilterMinutiae(fs.minutiae, fs.minutiaCount, m, c);
  if (!c.keepSingularPoints) fs.singularCount = 0;
  // Write-back mode 2 hands back the thinned skeleton instead of the binarised image; either way,
  // background pixels are then forced to white (255).
  if (c.writeBackMode == 2) w = n;
  uint8_t* __restrict out = w.pixels.data();
  const uint8_t* __restrict mask = m.pixels.data();
  for (size_t i = 0; i < w.pixels.size(); ++i) out[i] = IsBackground(mask[i]) ? 255 : out[i];
  return quality;
}

void Offset(Minutia* list, int count, int dx, int dy) {
  for (int i = 0; i < count; ++i) list[i].x += dx, list[i].y += dy;
}

}  // namespace

int ExtractFeatures(int width, int height, unsigned char* pixels, int dpi, FeatureSet& fs, const EngineContext& c) {
  if (dpi < 50 || dpi > 5000) return ENGINE_E_RESOLUTION;
  if (width <= 0 || height <= 0) return ENGINE_E_IMAGESIZE;
  // Scales to 500 dpi: a 400 x 300 image at 1000 dpi gives a 200 x 150 working image, which must
  // lie within the context's minimum and maximum working sides.
  const int64_t ww = int64_t(width) * 500 / dpi, wh = int64_t(height) * 500 / dpi;
  if (ww < c.minimumWorkingSide || wh < c.minimumWorkingSide || ww > c.maximumWorkingSide ||
      wh > c.maximumWorkingSide)
    return ENGINE_E_IMAGESIZE;
  fs.Clear();
  Image w = ResampleToWorking(pixels, width, height, int(ww), int(wh));

  int quality;
  const Box box = c.crop ? FindCropBox(w, c.minimumWorkingSide, c.cropDarkness) : Box{0, 0, w.width, w.height};
  // A box covering the whole working image skips the copy, coordinate offset and grid remapping.
  if (box.left == 0 && box.top == 0 && box.width == w.width && box.height == w.height) {
    quality = RunStages(w, fs, c);
  } else {
    Image part(box.width, box.height);
    for (int y = 0; y < box.height; ++y)
      std::memcpy(part.row(y), w.row(box.top + y) + box.left, size_t(box.width));
    quality = RunStages(part, fs, c);
    // Pixels outside the box come back white, since the stages only processed the box.
    std::fill(w.pixels.begin(), w.pixels.end(), 255);
    for (int y = 0; y < box.height; ++y)
      std::memcpy(w.row(box.top + y) + box.left, part.row(y), size_t(box.width));
    Offset(fs.minutiae, fs.minutiaCount, box.left, box.top);
    Offset(fs.singular, fs.singularCount, box.left, box.top);
    if (fs.gridWidth > 0 && fs.gridHeight > 0) {
      uint8_t cropped[kGrid * kGrid];
      std::memcpy(cropped, fs.grid, sizeof cropped);
      // Grid cells move by whole blocks; box.left / kBlock drops any remainder, so a box starting
      // inside a block maps to that block, and cells past the full image's grid are dropped.
      const int gw = std::min(w.width / kBlock, kGrid - 1), gh = std::min(w.height / kBlock, kGrid - 1);
      std::memset(fs.grid, kNone, sizeof fs.grid);
      for (int y = 0; y < fs.gridHeight; ++y)
        for (int x = 0; x < fs.gridWidth; ++x) {
          const int tx = x + box.left / kBlock, ty = y + box.top / kBlock;
          if (tx < gw && ty < gh) fs.grid[ty * kGrid + tx] = cropped[y * kGrid + x];
        }
      fs.gridWidth = gw, fs.gridHeight = gh;
    }
  }

  if (c.writeBackMode != 0) {
    // The working column of each caller's column, worked out once.
    thread_local std::vector<int> columns;
    columns.resize(size_t(width));
    // Nearest-neighbour mapping: with a caller width of 800 and a working width of 400, column j
    // reads working column j / 2; rows map the same way.
    for (int j = 0; j < width; ++j) columns[size_t(j)] = int(int64_t(j) * w.width / width);
    for (int i = 0; i < height; ++i) {
      const uint8_t* from = w.row(int(int64_t(i) * w.height / height));
      unsigned char* to = pixels + size_t(i) * width;
      if (w.width == width) std::memcpy(to, from, size_t(width));
      else
        for (int j = 0; j < width; ++j) to[j] = from[columns[size_t(j)]];
    }
  }

  if (c.rawQuality) return quality;
  // On the alternative path the score is read as higher-is-worse, so exceeding altMaximumQuality
  // warns; otherwise falling below minimumQuality does.
  if (c.alternativePath) return quality > c.altMaximumQuality ? ENGINE_W_LOWQUALITY : 0;
  return quality < c.minimumQuality ? ENGINE_W_LOWQUALITY : 0;
}

}  // namespace clientengine
