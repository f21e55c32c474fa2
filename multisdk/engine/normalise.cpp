// Normalisation to the working geometry: nearest-neighbour resampling to the
// working resolution, then a crop placed where the ridge texture is strongest.
#include <algorithm>

#include "pipeline_stages.h"

namespace hollis {

// Only lowers the resolution. A target at or above the image's resolution returns at once, and a
// result outside 1..kMaxSide on either side leaves the image unchanged. Each output pixel copies
// the source pixel at the truncated scaled position, so going from 500 to 400 turns a 500 x 600
// image into 400 x 480.
void Resample(GreyPlane& image, int resolution) {
  if (resolution >= image.resolution) return;
  const int width = image.width * resolution / image.resolution;
  const int height = image.height * resolution / image.resolution;
  if (width > pp::kMaxSide || height > pp::kMaxSide || width < 1 || height < 1) return;
  std::vector<uint8_t> out(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = &image.pixels[size_t(y * image.height / height) * image.width];
    for (int x = 0; x < width; ++x) out[size_t(y) * width + x] = source[x * image.width / width];
  }
  image.pixels.swap(out);
  image.width = width;
  image.height = height;
  image.resolution = resolution;
}

// Adds each full block's variance to the sum for its block row and to the sum for its block
// column. Edge strips narrower than a block are left out. Mean and variance are integers, so the
// variance is truncated.
void BlockVarianceSums(const GreyPlane& image, std::vector<int64_t>& rowSums, std::vector<int64_t>& colSums) {
  constexpr int kSize = pp::kCropBlock, kArea = kSize * kSize;
  const int rows = image.height / kSize, cols = image.width / kSize;
  rowSums.assign(rows, 0);
  colSums.assign(cols, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int sum = 0, squares = 0;
      for (int y = r * kSize; y < (r + 1) * kSize; ++y)
        for (int x = c * kSize; x < (c + 1) * kSize; ++x) {
          const int v = image.pixels[size_t(y) * image.width + x];
          sum += v;
          squares += v * v;
        }
      const int mean = sum / kArea;
      const int variance = squares / kArea - mean * mean;
      rowSums[r] += variance;
      colSums[c] += variance;
    }
}

// Returns the start offset in pixels of the crop along one axis. A crop shorter than one block, or
// longer than the blocks available, is centred instead.
int CropStart(const std::vector<int64_t>& lineSums, int cropLength, int length) {
  const int window = cropLength / pp::kCropBlock;
  const int lines = int(lineSums.size());
  if (window < 1 || window > lines) return std::max(0, (length - cropLength) / 2);
  std::vector<int64_t> means(lines - window + 1, 0);
  int64_t best = 0;
  for (int i = 0; i + window <= lines; ++i) {
    int64_t sum = 0;
    for (int k = i; k < i + window; ++k) sum += lineSums[k];
    means[i] = sum / window;
    best = std::max(best, means[i]);
  }
  // Windows within 90% of the best vote with their mean as weight.
  const int64_t bar = best * 90 / 100;
  int64_t weighted = 0, weights = 0;
  for (int i = 0; i < int(means.size()); ++i)
    if (bar > 0 && means[i] * 100 / bar >= 100) {
      weighted += i * means[i];
      weights += means[i];
    }
  if (weights == 0) return std::max(0, (length - cropLength) / 2);  // no texture anywhere: centred
  // The start is capped so that the crop ends inside the image.
  return std::min(pp::kCropBlock * int(weighted / weights), length - cropLength);
}

void Crop(GreyPlane& image, int height, int width) {
  height = std::min(height, image.height);
  width = std::min(width, image.width);
  // Nothing changes when the crop would keep the whole image or is smaller than one block on
  // either side.
  if (height == image.height && width == image.width) return;
  if (height < pp::kCropBlock || width < pp::kCropBlock) return;
  std::vector<int64_t> rowSums, colSums;
  BlockVarianceSums(image, rowSums, colSums);
  const int top = CropStart(rowSums, height, image.height), left = CropStart(colSums, width, image.width);
  std::vector<uint8_t> out(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    std::copy_n(&image.pixels[size_t(top + y) * image.width + left], width, &out[size_t(y) * width]);
  image.pixels.swap(out);
  image.width = width;
  image.height = height;
}

void Normalise(GreyPlane& image, const PipelineParams& params) {
  int resolution = params.workingResolution, height = params.workingHeight, width = params.workingWidth;
  // Any non-positive working dimension replaces all three with the preset chosen by sizeSelector.
  // Other selectors leave the image untouched.
  if (resolution <= 0 || height <= 0 || width <= 0) {
    if (params.sizeSelector == 1) {
      resolution = 400;
      height = width = 300;
    } else if (params.sizeSelector == 2) {
      resolution = 300;
      height = width = 200;
    } else {
      return;
    }
  }
  // Below the accepted range the step keeps the image's resolution.
  if (resolution >= pp::kMinResolution) Resample(image, std::min(resolution, image.resolution));
  // Crop clamps each side to the image, so when one side already fits only the other side is cut.
  if (height < image.height || width < image.width) Crop(image, height, width);
}

}  // namespace hollis
