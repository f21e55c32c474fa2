// The pipeline's driver: acceptance, normalisation, then the stages in order.
#include <algorithm>
#include <cstring>

#include "pipeline_stages.h"

namespace hollis {

// B is the 500-dpi block length scaled and rounded, then made even by adding 1 and clearing bit 0.
// At 500 dpi, 12 becomes 13 & ~1 = 12. At 300 dpi, s = 614 gives 7, which becomes 8.
Scale Scale::For(int resolution) {
  Scale s;
  s.r = resolution;
  s.s = resolution * 1024 / 500;
  s.B = (((s.s * pp::kBlock + 512) / 1024) + 1) & ~1;
  s.coarse = s.Of(pp::kCoarseBlock);
  // ToRef multiplies by back / 1024, mapping lengths back to 500 dpi. At 300 dpi, back is 1706.
  s.back = 512000 / resolution;
  if (resolution < 300) {
    s.limit1 = 50;
    s.limit2 = 20;
  } else {
    // At 400 dpi this gives limit1 = 14 and limit2 = 12.
    s.limit1 = (500 - resolution) / 7;
    s.limit2 = (500 - resolution) / 50 + 10;
  }
  return s;
}

Grid Grid::Centred(int width, int height, int size) {
  Grid g;
  g.size = size;
  g.rows = height / size;
  g.cols = width / size;
  // The leftover is split with the smaller half on top. For example, height 100 with size 12 gives
  // 8 rows and top = 2.
  g.top = (height % size) / 2;
  g.left = (width % size) / 2;
  return g;
}

void Work::Begin(int imageWidth, int imageHeight, int resolution, int pipelineMode) {
  const Scale next = Scale::For(resolution);
  // The block of every pixel stays while the geometry does (a sensor's prints
  // come at one size).
  const bool sameBlocks = !blockOf.empty() && imageWidth == width && imageHeight == height && next.B == scale.B;
  width = imageWidth;
  height = imageHeight;
  mode = pipelineMode;
  scale = next;
  grid = Grid::Centred(width, height, scale.B);
  imageClass = 7;
  foregroundBlocks = 0;
  // The grid and the per-call values are still reset above, so only the pixel-to-block map is
  // skipped.
  if (sameBlocks) return;
  blockOf.resize(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    const int row = y < grid.top ? -1 : (y - grid.top) / grid.size;
    for (int x = 0; x < width; ++x) {
      const int col = x < grid.left ? -1 : (x - grid.left) / grid.size;
      blockOf[size_t(y) * width + x] =
          row < 0 || col < 0 || row >= grid.rows || col >= grid.cols ? -1 : row * grid.cols + col;
    }
  }
}

int RunPipeline(uint8_t* descriptor, const uint8_t* pixels, uint8_t* minutiae, uint8_t histogram[16],
                BlockCounts& blocks, const PipelineParams& params) {
  if (!descriptor || !pixels || !minutiae || !histogram) return -1;
  uint16_t geometry[3];
  // memcpy reads the three fields whatever the alignment of descriptor.
  std::memcpy(geometry, descriptor, sizeof geometry);
  const int width = geometry[0], height = geometry[1];
  const int resolution = geometry[2] == 0 ? 500 : geometry[2];
  if (resolution < pp::kMinResolution || resolution > pp::kMaxResolution) return -1;
  if (width < pp::kMinSide || width > pp::kMaxSide || height < pp::kMinSide || height > pp::kMaxSide) return -1;

  // The working memory stays with the thread between calls.
  thread_local Work w;
  // Each thread has its own Work and image, so calls on different threads share no maps.
  thread_local GreyPlane image;
  image.pixels.assign(pixels, pixels + size_t(width) * height);
  image.width = width;
  image.height = height;
  image.resolution = resolution;
  // Normalise may change the size and resolution, so Begin takes them from image rather than from
  // the descriptor.
  Normalise(image, params);
  w.Begin(image.width, image.height, image.resolution, params.mode);
  // The swap hands the pixels over without a copy. image keeps the old grey buffer for the next
  // call.
  w.grey.swap(image.pixels);

  // The order matters. For example, EstimatePeriods reads the direction and uncertainty maps
  // filled by the earlier stages.
  Preprocess(w);
  EstimateCoarseField(w);
  EstimatePixelOrientation(w);
  EstimateBlockDirections(w);
  EstimatePeriods(w);
  EnhanceAndBinarise(w);
  RateBlocks(w);
  const int maxCount = params.maxMinutiae > 0 ? std::min(params.maxMinutiae, 126) : 126;
  const int count = DetectMinutiae(w, minutiae, histogram, blocks, maxCount);
  descriptor[13] = 8;
  descriptor[15] = 0x55;
  return count;
}

}  // namespace hollis
