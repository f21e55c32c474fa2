// Smoothing of the image along the ridges: once along the orientation field,
// iteratively along orientations re-estimated from the image, and adaptively,
// more often where the ridge flow is disturbed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "four_direction.h"
#include "geometry.h"
#include "oriented_means.h"
#include "stages.h"
#include "vector4.h"

namespace clientengine {

namespace {

// Every pixel of w becomes its oriented mean along the orientation in the
// `bits` of its orientation byte; values of 120 and above (as unsigned) stand
// for none: the 3 x 3 mean.
template <typename Orientation>
void SmoothEveryPixel(Image& w, const Orientation* orientation, uint8_t bits = 0xFF) {
  OrientedMeanRows means(w);
  uint8_t* kernels = means.Kernels();
  const int width = w.width, height = w.height;
  for (int y = 0; y < height; ++y) {
    const Orientation* row = orientation + size_t(y) * width;
    for (int x = 0; x < width; ++x) kernels[x] = std::min(uint8_t(uint8_t(row[x]) & bits), kBoxKernel);
    means.Row(y, w.row(y));
  }
}

// The pixels' marks in M (background bit kept, orientation o or none in the
// low bits) and kernels; background pixels get no passes.
CLIENTENGINE_VECTOR_CLONES
void MarkKernels(const int8_t* __restrict orientation, uint8_t* __restrict m, uint8_t* __restrict kernel,
                 uint8_t* __restrict passes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int o = orientation[i];
    const uint8_t mark = m[i];
    passes[i] = IsBackground(mark) ? 0 : passes[i];
    m[i] = uint8_t((mark & kBackground) | (o >= 0 ? o : kNoPixelOrientation));
    kernel[i] = o >= 0 ? uint8_t(o) : kBoxKernel;
  }
}

// The kernels of a row for one round: each pixel's own while it has passes
// left (and one pass fewer), else none.
CLIENTENGINE_VECTOR_CLONES
void RoundKernels(uint8_t* __restrict left, const uint8_t* __restrict own, uint8_t* __restrict kernels, int count) {
  for (int x = 0; x < count; ++x) {
    const uint8_t n = left[x], busy = uint8_t(-(n != 0));
    kernels[x] = uint8_t((own[x] & busy) | (kKeepPixel & ~busy));
    left[x] = uint8_t(n + busy);
  }
}

}  // namespace

void OrientedSmoothing(Image& w, const Image& m) {
  SmoothEveryPixel(w, m.pixels.data(), kOrientationBits);
}

void IterativeSmoothing(Image& w, const EngineContext& c) {
  // One orientation image serves every pass.
  Image m;
  for (int pass = 0; pass < c.iterativeSmoothingPasses; ++pass) {
    if (c.altIterativeSmoothing) {
      const FourDirection field = FourDirectionField(w, c.iterativeSmoothingRadius);
      SmoothEveryPixel(w, field.orientation.data());
    } else {
      // Orientation of every pixel from the gradient sums of the current image (no energy limit).
      if (m.pixels.empty()) m = Image(w.width, w.height, 0);
      PixelOrientation(w, c.iterativeSmoothingRadius, 0, m, nullptr);
      SmoothEveryPixel(w, m.pixels.data(), kOrientationBits);
    }
  }
}

void AdaptiveSmoothing(Image& w, Image& m, Image& density, const Minutia* singular, int singularCount,
                       const EngineContext& c) {
  const int width = w.width, height = w.height;
  const int extra = c.extraSmoothingPasses, base = c.baseSmoothingPasses;
  // The orientation of each pixel: the four-direction field's, or the
  // gradient estimate's kept in the same kind of buffer.
  FourDirection f;
  std::vector<uint8_t> passes = TakeBuffer<uint8_t>(w.pixels.size());
  // Passes of each pixel by the regularity of its ridge flow.
  uint8_t passesFor[256];
  if (c.adaptiveSmoothingEstimator == 1) {
    f = FourDirectionField(w, c.adaptiveSmoothingRadius);
    const int lo = c.fourDirectionLowerBound, hi = c.fourDirectionUpperBound;
    for (int v = 0; v < 256; ++v) {
      const int measure = std::clamp<int>(v, lo, hi);
      passesFor[v] =
          uint8_t(std::min(7, base + (hi > lo ? (2 * extra * (measure - lo) + (hi - lo)) / (2 * (hi - lo)) : 0)));
    }
    for (size_t i = 0; i < passes.size(); ++i) passes[i] = passesFor[f.measure[i]];
  } else {
    Image mm(w.width, w.height, 0), coherence;
    PixelOrientation(w, c.adaptiveSmoothingRadius, 0, mm, &coherence);
    f.orientation = TakeBuffer<int8_t>(w.pixels.size());
    const int lo = c.gradientLowerBound, hi = c.gradientUpperBound;
    for (int v = 0; v < 256; ++v) {
      const int h = std::max<int>(v, lo);
      passesFor[v] =
          uint8_t(h > hi || hi <= lo ? 0 : std::min(7, base + (2 * extra * (hi - h) + (hi - lo)) / (2 * (hi - lo))));
    }
    for (size_t i = 0; i < passes.size(); ++i) {
      f.orientation[i] = int8_t(mm.pixels[i] & kOrientationBits);
      passes[i] = passesFor[coherence.pixels[i]];
    }
  }
  // The background and the surroundings of the singular points stay still.
  std::vector<uint8_t> kernel = TakeBuffer<uint8_t>(w.pixels.size());
  MarkKernels(f.orientation.data(), m.pixels.data(), kernel.data(), passes.data(), passes.size());
  const int reach = c.singularGuardRadius, guard = reach * reach;
  for (int k = 0; k < singularCount; ++k)
    for (int y = std::max(0, singular[k].y - reach); y <= std::min(height - 1, singular[k].y + reach); ++y)
      for (int x = std::max(0, singular[k].x - reach); x <= std::min(width - 1, singular[k].x + reach); ++x) {
        const int dx = x - singular[k].x, dy = y - singular[k].y;
        if (dx * dx + dy * dy < guard) passes[size_t(y) * width + x] = 0;
      }
  // Every round smooths the pixels with passes left, until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    OrientedMeanRows means(w);
    uint8_t* kernels = means.Kernels();
    for (int y = 0; y < height; ++y) {
      RoundKernels(passes.data() + size_t(y) * width, kernel.data() + size_t(y) * width, kernels, width);
      changed |= means.Row(y, w.row(y));
    }
  }
  for (auto& d : density.pixels) d &= 0xF8;
  GiveBuffer(std::move(passes));
  GiveBuffer(std::move(kernel));
}

}  // namespace clientengine
