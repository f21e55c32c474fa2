// Smoothing of the image along the ridges: once along the orientation field,
// iteratively along orientations re-estimated from the image, and adaptively,
// more often where the ridge flow is disturbed.
#include <cmath>
#include <cstdlib>

#include "four_direction.h"
#include "geometry.h"
#include "oriented_means.h"
#include "stages.h"

namespace clientengine {

void OrientedSmoothing(Image& w, const Image& m) {
  OrientedMeans(
      w, w, [&](size_t i) { return OrientationOf(m.pixels[i]); }, [](size_t) { return true; });
}

void IterativeSmoothing(Image& w, const EngineContext& c) {
  // One orientation image serves every pass.
  Image m;
  for (int pass = 0; pass < c.iterativeSmoothingPasses; ++pass) {
    if (c.altIterativeSmoothing) {
      const std::vector<int8_t> orientation = FourDirectionField(w, c.iterativeSmoothingRadius).orientation;
      OrientedMeans(
          w, w, [&](size_t i) { return int(orientation[i]); }, [](size_t) { return true; });
    } else {
      // Orientation of every pixel from the gradient sums of the current image (no energy limit).
      if (m.pixels.empty()) m = Image(w.width, w.height, 0);
      PixelOrientation(w, c.iterativeSmoothingRadius, 0, m, nullptr);
      OrientedMeans(
          w, w, [&](size_t i) { return int(m.pixels[i] & kOrientationBits); }, [](size_t) { return true; });
    }
  }
}

void AdaptiveSmoothing(Image& w, Image& m, Image& density, const Minutia* singular, int singularCount,
                       const EngineContext& c) {
  const int width = w.width;
  const int extra = c.extraSmoothingPasses, base = c.baseSmoothingPasses;
  std::vector<int8_t> orientation;
  std::vector<uint8_t> passes(w.pixels.size(), 0);
  if (c.adaptiveSmoothingEstimator == 1) {
    FourDirection f = FourDirectionField(w, c.adaptiveSmoothingRadius);
    orientation = std::move(f.orientation);
    const int lo = c.fourDirectionLowerBound, hi = c.fourDirectionUpperBound;
    for (size_t i = 0; i < passes.size(); ++i) {
      const int measure = std::clamp<int>(f.measure[i], lo, hi);
      passes[i] = uint8_t(std::min(7, base + (hi > lo ? (2 * extra * (measure - lo) + (hi - lo)) / (2 * (hi - lo)) : 0)));
    }
  } else {
    Image mm(w.width, w.height, 0), coherence;
    PixelOrientation(w, c.adaptiveSmoothingRadius, 0, mm, &coherence);
    orientation.resize(w.pixels.size());
    const int lo = c.gradientLowerBound, hi = c.gradientUpperBound;
    for (size_t i = 0; i < passes.size(); ++i) {
      orientation[i] = int8_t(mm.pixels[i] & kOrientationBits);
      const int h = std::max<int>(coherence.pixels[i], lo);
      passes[i] = uint8_t(h > hi || hi <= lo ? 0 : std::min(7, base + (2 * extra * (hi - h) + (hi - lo)) / (2 * (hi - lo))));
    }
  }
  const int guard = c.singularGuardRadius * c.singularGuardRadius;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      bool still = IsBackground(m.pixels[i]);
      for (int k = 0; k < singularCount && !still; ++k) {
        const int dx = x - singular[k].x, dy = y - singular[k].y;
        still = dx * dx + dy * dy < guard;
      }
      if (still) passes[i] = 0;
      const int o = orientation[i];
      m.pixels[i] = uint8_t((m.pixels[i] & kBackground) | (o >= 0 ? o : kNoPixelOrientation));
      density.pixels[i] = uint8_t((density.pixels[i] & 0xF8) | passes[i]);
    }
  for (bool changed = true; changed;) {
    changed = OrientedMeans(
        w, w, [&](size_t i) { return OrientationOf(m.pixels[i]); }, [&](size_t i) { return passes[i] > 0; });
    for (size_t i = 0; i < passes.size(); ++i)
      if (passes[i] > 0) --passes[i];
  }
  for (auto& d : density.pixels) d &= 0xF8;
}

}  // namespace clientengine
