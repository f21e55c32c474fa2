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

// Orientation of every pixel (low bits) from the gradient sums of `w` over the window (no energy limit).
Image GradientOrientations(const Image& w, int radius) {
  Image m(w.width, w.height, 0);
  PixelOrientation(w, radius, 0, m, nullptr);
  return m;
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
  // Column sums of the neighbour differences over the window rows, row by row.
  std::vector<int32_t> column[4];
  for (auto& c : column) c.assign(width, 0);
  auto addRow = [&](int y, int sign) {
    for (int d = 0; d < 4; ++d) {
      const int yy = y + kStep[d][1];
      for (int x = 0; x < width; ++x) {
        const int xx = x + kStep[d][0];
        const bool inside = xx >= 0 && xx < width && yy < height;
        column[d][x] += sign * (inside ? std::abs(int(w.at(x, y)) - w.at(xx, yy)) : 0);
      }
    }
  };
  for (int y = 0; y < radius && y < height; ++y) addRow(y, 1);
  FourDirection f;
  f.orientation.assign(w.pixels.size(), -1);
  f.measure.assign(w.pixels.size(), 255);
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) addRow(y + radius, 1);
    if (y - radius - 1 >= 0) addRow(y - radius - 1, -1);
    int32_t sum[4] = {0, 0, 0, 0};
    for (int d = 0; d < 4; ++d)
      for (int x = 0; x < radius && x < width; ++x) sum[d] += column[d][x];
    for (int x = 0; x < width; ++x) {
      for (int d = 0; d < 4; ++d) {
        if (x + radius < width) sum[d] += column[d][x + radius];
        if (x - radius - 1 >= 0) sum[d] -= column[d][x - radius - 1];
      }
      const int v[4] = {sum[0], sum[1] * 71 / 100, sum[2], sum[3] * 71 / 100};
      int least = 0, greatest = 0;
      for (int d = 1; d < 4; ++d) {
        if (v[d] < v[least]) least = d;
        if (v[d] > v[greatest]) greatest = d;
      }
      if (v[least] == v[greatest]) continue;
      const size_t i = size_t(y) * width + x;
      f.measure[i] = uint8_t(255 * v[least] / v[greatest]);
      // Refined between the two neighbouring directions by a parabola through the three.
      const int before = v[(least + 3) % 4], after = v[(least + 1) % 4];
      const int curvature = before - 2 * v[least] + after;
      int offset = curvature > 0 ? int(std::lround(15.0 * (before - after) / curvature)) : 0;
      offset = std::clamp(offset, -15, 15);
      f.orientation[i] = int8_t(((least * 30 + offset) % 120 + 120) % 120);
    }
  }
  return f;
}

}  // namespace

void OrientedSmoothing(Image& w, const Image& m) {
  const Image src = w;
  OrientedMeans(
      src, w, [&](size_t i) { return OrientationOf(m.pixels[i]); }, [](size_t) { return true; });
}

void IterativeSmoothing(Image& w, const EngineContext& c) {
  for (int pass = 0; pass < c.iterativeSmoothingPasses; ++pass) {
    const Image src = w;
    if (c.altIterativeSmoothing) {
      const std::vector<int8_t> orientation = FourDirectionField(w, c.iterativeSmoothingRadius).orientation;
      OrientedMeans(
          src, w, [&](size_t i) { return int(orientation[i]); }, [](size_t) { return true; });
    } else {
      const Image m = GradientOrientations(w, c.iterativeSmoothingRadius);
      OrientedMeans(
          src, w, [&](size_t i) { return int(m.pixels[i] & kOrientationBits); }, [](size_t) { return true; });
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
    const FourDirection f = FourDirectionField(w, c.adaptiveSmoothingRadius);
    orientation = f.orientation;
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
  Image src;
  for (bool changed = true; changed;) {
    src = w;
    OrientedMeans(
        src, w, [&](size_t i) { return OrientationOf(m.pixels[i]); }, [&](size_t i) { return passes[i] > 0; });
    changed = w.pixels != src.pixels;
    for (size_t i = 0; i < passes.size(); ++i)
      if (passes[i] > 0) --passes[i];
  }
  for (auto& d : density.pixels) d &= 0xF8;
}

}  // namespace clientengine
