// Smoothing of the image along the ridges: once along the orientation field,
// iteratively along orientations re-estimated from the image, and adaptively,
// more often where the ridge flow is disturbed.
#include <cmath>
#include <cstdlib>

#include "geometry.h"
#include "line_kernel.h"
#include "stages.h"

namespace clientengine {
namespace {

// Orientation of every pixel from the gradient sums of `w` over the window (no energy limit).
std::vector<int8_t> GradientOrientations(const Image& w, int radius) {
  Image m(w.width, w.height, 0);
  PixelOrientation(w, radius, 0, m, nullptr);
  std::vector<int8_t> out(m.pixels.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = int8_t(m.pixels[i] & kOrientationBits);
  return out;
}

// Four-direction measure over a window: the summed absolute differences of
// neighbouring pixels along 0, 45, 90 and 135 degrees (diagonals weighted
// 71 / 100). Gives the orientation of least variation (-1 when all are equal)
// and 255 x least / greatest.
struct FourDirection {
  std::vector<int8_t> orientation;
  std::vector<uint8_t> measure;
};

FourDirection FourDirectionField(const Image& w, int radius) {
  const int width = w.width, height = w.height;
  static constexpr int kStep[4][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
  std::vector<int32_t> sums[4];
  for (int d = 0; d < 4; ++d) {
    sums[d].assign(w.pixels.size(), 0);
    ForEachWindowSum<int32_t>(
        width, height, radius,
        [&](int x, int y) {
          const int xx = x + kStep[d][0], yy = y + kStep[d][1];
          return w.Inside(xx, yy) ? std::abs(int(w.at(x, y)) - w.at(xx, yy)) : 0;
        },
        [&](int x, int y, int32_t s, int) { sums[d][size_t(y) * width + x] = d % 2 ? s * 71 / 100 : s; });
  }
  FourDirection f;
  f.orientation.assign(w.pixels.size(), -1);
  f.measure.assign(w.pixels.size(), 255);
  for (size_t i = 0; i < w.pixels.size(); ++i) {
    const int v[4] = {sums[0][i], sums[1][i], sums[2][i], sums[3][i]};
    int least = 0, greatest = 0;
    for (int d = 1; d < 4; ++d) {
      if (v[d] < v[least]) least = d;
      if (v[d] > v[greatest]) greatest = d;
    }
    if (v[least] == v[greatest]) continue;
    f.measure[i] = uint8_t(255 * v[least] / v[greatest]);
    // Refined between the two neighbouring directions by a parabola through the three.
    const int before = v[(least + 3) % 4], after = v[(least + 1) % 4];
    const int curvature = before - 2 * v[least] + after;
    int offset = curvature > 0 ? int(std::lround(15.0 * (before - after) / curvature)) : 0;
    offset = std::clamp(offset, -15, 15);
    f.orientation[i] = int8_t(((least * 30 + offset) % 120 + 120) % 120);
  }
  return f;
}

}  // namespace

void OrientedSmoothing(Image& w, const Image& m) {
  const Image src = w;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) w.at(x, y) = OrientedMean(src, x, y, OrientationOf(m.at(x, y)));
}

void IterativeSmoothing(Image& w, const EngineContext& c) {
  for (int pass = 0; pass < c.iterativeSmoothingPasses; ++pass) {
    const std::vector<int8_t> orientation = c.altIterativeSmoothing
                                                ? FourDirectionField(w, c.iterativeSmoothingRadius).orientation
                                                : GradientOrientations(w, c.iterativeSmoothingRadius);
    const Image src = w;
    for (int y = 0; y < w.height; ++y)
      for (int x = 0; x < w.width; ++x) w.at(x, y) = OrientedMean(src, x, y, orientation[size_t(y) * w.width + x]);
  }
}

void AdaptiveSmoothing(Image& w, Image& m, Image& density, const Minutia* singular, int singularCount,
                       const EngineContext& c) {
  const int width = w.width;
  const int extra = c.extraSmoothingPasses, base = c.baseSmoothingPasses;
  std::vector<int8_t> orientation;
  std::vector<int> passes(w.pixels.size(), 0);
  if (c.adaptiveSmoothingEstimator == 1) {
    const FourDirection f = FourDirectionField(w, c.adaptiveSmoothingRadius);
    orientation = f.orientation;
    const int lo = c.fourDirectionLowerBound, hi = c.fourDirectionUpperBound;
    for (size_t i = 0; i < passes.size(); ++i) {
      const int measure = std::clamp<int>(f.measure[i], lo, hi);
      passes[i] = base + (hi > lo ? (2 * extra * (measure - lo) + (hi - lo)) / (2 * (hi - lo)) : 0);
    }
  } else {
    Image mm(w.width, w.height, 0), coherence;
    PixelOrientation(w, c.adaptiveSmoothingRadius, 0, mm, &coherence);
    orientation.resize(w.pixels.size());
    const int lo = c.gradientLowerBound, hi = c.gradientUpperBound;
    for (size_t i = 0; i < passes.size(); ++i) {
      orientation[i] = int8_t(mm.pixels[i] & kOrientationBits);
      const int h = std::max<int>(coherence.pixels[i], lo);
      passes[i] = h > hi || hi <= lo ? 0 : base + (2 * extra * (hi - h) + (hi - lo)) / (2 * (hi - lo));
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
      passes[i] = std::min(passes[i], 7);
      const int o = orientation[i];
      m.pixels[i] = uint8_t((m.pixels[i] & kBackground) | (o >= 0 ? o : kNoPixelOrientation));
      density.pixels[i] = uint8_t((density.pixels[i] & 0xF8) | passes[i]);
    }
  for (bool changed = true; changed;) {
    changed = false;
    const Image src = w;
    for (size_t i = 0; i < passes.size(); ++i) {
      if (passes[i] == 0) continue;
      const int x = int(i % width), y = int(i / width);
      const uint8_t v = OrientedMean(src, x, y, OrientationOf(m.pixels[i]));
      changed |= v != w.pixels[i];
      w.pixels[i] = v;
      --passes[i];
      density.pixels[i] = uint8_t((density.pixels[i] & 0xF8) | passes[i]);
    }
  }
  for (auto& d : density.pixels) d &= 0xF8;
}

}  // namespace clientengine
