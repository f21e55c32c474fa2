// The stages of making a finger, each in its own file.
#pragma once

#include <cstdint>
#include <vector>

#include "fpsynth/synth.h"
#include "prng.h"

namespace fpsynth {

// A smooth random field in [-1, 1]: random values on a grid of `cell` pixels,
// interpolated with a smooth step.
std::vector<float> SmoothNoise(Random& random, int width, int height, int cell);

struct Shape {
  double cx, cy;          // centre
  double halfWidth;
  double halfTop, halfBottom;
  double powerTop, powerBottom;
};
Shape DrawShape(Random& random, int width, int height);
std::vector<uint8_t> ShapeMask(const Shape& shape, int width, int height);

// A rectangle of pixels, ends included.
struct Box {
  int x0, y0, x1, y1;
  bool Contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
// The mask's bounding box widened by `margin`, within the image.
Box MaskBox(const std::vector<uint8_t>& mask, int width, int height, int margin);

Pattern DrawPattern(Random& random);
void PlaceSingularPoints(Random& random, Pattern pattern, const Shape& shape, double scale,
                         std::vector<Point>& cores, std::vector<Point>& deltas);
// Ridge orientation at every pixel of `box` (0 elsewhere), radians in [0, pi),
// counter-clockwise as seen.
std::vector<float> OrientationField(Pattern pattern, const std::vector<Point>& cores,
                                    const std::vector<Point>& deltas, const Shape& shape, double roll,
                                    int width, int height, const Box& box);
// Ridge period at every pixel.
std::vector<float> PeriodField(Random& random, double mean, double scale, int width, int height);

// Gabor growth from noise: ridges > 0, valleys < 0.
std::vector<float> GrowRidges(Random& random, const std::vector<float>& orientation,
                              const std::vector<float>& period, int width, int height);

// Softens the clipped ridge field into a rounded profile (two box blurs of
// `radius`), so skin moisture can move the ridge edges by a pixel or two.
std::vector<float> SoftenRidges(const std::vector<float>& ridges, int width, int height, int radius);

// Ridge endings and bifurcations of the ridge map inside the mask.
std::vector<Minutia> FindMinutiae(const std::vector<float>& ridges, const std::vector<float>& orientation,
                                  const std::vector<uint8_t>& mask,
                                  int width, int height, double period);
// One-pixel-wide skeleton of a binary image (Zhang and Suen), in place.
void Thin(std::vector<uint8_t>& image, int width, int height);

}  // namespace fpsynth
