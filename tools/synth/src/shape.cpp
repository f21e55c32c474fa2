// The outline of a finger: a super-ellipse, rounder at the top than at the bottom.
#include <algorithm>
#include <cmath>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {

// The draws are taken in a fixed order, so reordering them changes every shape made from a given
// seed. The half width is 36 to 44 percent of the width and the top half 36 to 43 percent of the
// height, the bottom half is the top half stretched by 1.0 to 1.35, and the bottom power (2.6 to
// 4) is at least the top one (2 to 2.6).
Shape DrawShape(Random& random, int width, int height) {
  using namespace params;
  Shape s;
  s.cx = width / 2.0 + random.Uniform(-kCentreJitter, kCentreJitter) * width / 256.0;
  s.cy = height / 2.0 + random.Uniform(-kCentreJitter, kCentreJitter) * height / 300.0;
  s.halfWidth = width * random.Uniform(kHalfWidthMin, kHalfWidthMax);
  s.halfTop = height * random.Uniform(kHalfHeightMin, kHalfHeightMax);
  s.halfBottom = s.halfTop * random.Uniform(kBottomStretchMin, kBottomStretchMax);
  s.powerTop = random.Uniform(kTopPowerMin, kTopPowerMax);
  s.powerBottom = random.Uniform(kBottomPowerMin, kBottomPowerMax);
  return s;
}

std::vector<uint8_t> ShapeMask(const Shape& s, int width, int height) {
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y) {
    // Rows above the centre use the top half and power, the rest the bottom ones.
    const double half = y < s.cy ? s.halfTop : s.halfBottom;
    const double power = y < s.cy ? s.powerTop : s.powerBottom;
    // Measured at the pixel centre; rows with v >= 1 are outside and stay 0.
    const double v = std::fabs(y + 0.5 - s.cy) / half;
    if (v >= 1) continue;
    // |u|^p + |v|^p <= 1 along the row.
    const double reach = s.halfWidth * Pow(1 - Pow(v, power), 1 / power);
    // A pixel is set when its centre x + 0.5 lies within cx +- reach, clamped to the image; the
    // range is empty when reach is below half a pixel.
    const int x0 = std::max(0, static_cast<int>(std::ceil(s.cx - reach - 0.5)));
    const int x1 = std::min(width - 1, static_cast<int>(std::floor(s.cx + reach - 0.5)));
    for (int x = x0; x <= x1; ++x) mask[static_cast<size_t>(y) * width + x] = 1;
  }
  return mask;
}

Box MaskBox(const std::vector<uint8_t>& mask, int width, int height, int margin) {
  // Starts inverted, so the first set pixel replaces every bound.
  Box b{width, height, -1, -1};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (mask[static_cast<size_t>(y) * width + x]) {
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
      }
  // With no set pixel the result is the empty box {0, 0, -1, -1}: Contains is false everywhere and
  // loops from x0 to x1 run zero times.
  if (b.x1 < 0) return {0, 0, -1, -1};
  return {std::max(0, b.x0 - margin), std::max(0, b.y0 - margin), std::min(width - 1, b.x1 + margin),
          std::min(height - 1, b.y1 + margin)};
}

}  // namespace fpsynth
