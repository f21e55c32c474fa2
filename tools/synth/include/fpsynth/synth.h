// Synthetic fingerprints with known minutiae, made from a seed.
//
// A finger is made once (MakeFinger) and pressed any number of times
// (MakeImpression):
//  - pattern: arch, tented arch, left or right loop, or whorl, drawn from the seed;
//  - orientation field: the zero-pole model (half the sum of the angles seen from
//    each core minus those seen from each delta, plus a global angle); arches
//    without singular points use a smooth bump field;
//  - ridge period: a smooth field varying between about 8 and 10 pixels at 500 dpi,
//    scaled with the resolution;
//  - finger shape: a super-ellipse whose size, squareness and centre vary per finger;
//  - ridges: Gabor growth, a noise image filtered again and again along the local
//    orientation and across it at the local period, clipped to [-1, 1] after each
//    pass, until it holds clean ridges (> 0) and valleys (< 0);
//  - true minutiae: the ridge map is thinned; ridge endings and bifurcations of the
//    skeleton more than a period inside the finger, without skeleton artefacts
//    (short spurs, dots, double junctions), are the truth;
//  - an impression moves the finger: an elastic displacement (a few smooth bumps),
//    then a rotation about the image centre and a translation; it cuts off a side
//    for partial contact, thins or thickens the ridges for dry or wet skin, varies
//    the contrast and adds noise. The finger's true minutiae are moved by the same
//    map; those that leave the contact area are dropped.
//
// Every number comes from our own random generator and basic IEEE arithmetic, so a
// seed gives the same bytes on every machine.
#pragma once

#include <cstdint>
#include <vector>

#include "fptools/engine.h"
#include "fptools/image.h"

namespace fpsynth {

using fptools::Minutia;
using fptools::MinutiaKind;

enum class Pattern { Arch, TentedArch, LeftLoop, RightLoop, Whorl };
const char* PatternName(Pattern pattern);

struct Point {
  double x = 0;
  double y = 0;
};

struct FingerOptions {
  int width = 256;
  int height = 300;
  int dpi = 500;
};

struct Finger {
  int width = 0;
  int height = 0;
  int dpi = 500;
  uint64_t seed = 0;
  Pattern pattern = Pattern::Arch;
  std::vector<Point> cores;
  std::vector<Point> deltas;
  double period = 0;              // mean ridge period in pixels
  std::vector<float> ridges;      // row by row, in [-1, 1]: > 0 on a ridge, rounded at the edges
  std::vector<uint8_t> mask;      // row by row, 1 inside the finger
  std::vector<Minutia> minutiae;  // the truth
};

// Throws std::invalid_argument for a size outside 64 to 4096 pixels or a
// resolution outside 250 to 2000 dpi.
Finger MakeFinger(uint64_t seed, const FingerOptions& options = {});
// The seed of finger `finger` (from 1) of a set made from `setSeed`.
uint64_t FingerSeed(uint64_t setSeed, int finger);

struct ImpressionParams {
  double rotation = 0;      // degrees, counter-clockwise as seen, about the image centre
  double dx = 0;            // translation, pixels
  double dy = 0;
  double distortion = 0;    // largest elastic displacement, pixels
  double contact = 1;       // share of the finger's width in contact; below 1 a side is cut off
  double contactSide = 0;   // direction of the side cut off, degrees
  double noise = 0;         // deviation of the grey-level noise
  double moisture = 0;      // -1 dry (thin, broken ridges) .. 0 .. 1 wet (thick, merged ridges)
  double contrast = 1;      // darkness of the ridges, 0 .. 1
  uint64_t seed = 0;        // shape of the distortion and of the noise
};

// How much impressions of one finger vary (each parameter drawn uniformly up to these).
// The defaults make sets about as hard as an optical sensor's prints.
struct Variation {
  double rotation = 20;    // degrees either way
  double shift = 25;       // pixels either way
  double distortion = 10;  // pixels
  double partial = 0.5;    // largest share of the width cut off
  double noise = 20;
  double moisture = 0.85;  // either way
  double contrastLow = 0.35;
};

ImpressionParams RandomImpression(uint64_t seed, int finger, int impression, const Variation& variation = {});

// The map from finger to impression coordinates.
class Transform {
 public:
  Transform(const ImpressionParams& params, int width, int height);
  Point Forward(Point p) const;
  // Inverse of Forward, by fixed-point iteration (the distortion is a gentle map).
  Point Inverse(Point q) const;
  // A direction at `p` (radians, counter-clockwise as seen) after the map.
  double ForwardAngle(Point p, double angle) const;

 private:
  Point Displacement(Point p) const;
  struct Bump {
    Point centre, shift;
  };
  std::vector<Bump> bumps_;
  double sigma2_ = 1;
  double cosR_ = 1, sinR_ = 0, cx_ = 0, cy_ = 0, dx_ = 0, dy_ = 0;
};

struct Impression {
  fptools::GreyImage image;
  std::vector<uint8_t> mask;  // row by row, 1 where the finger touched
  std::vector<Minutia> minutiae;
  std::vector<Point> cores;
  std::vector<Point> deltas;
  ImpressionParams params;
};

Impression MakeImpression(const Finger& finger, const ImpressionParams& params);

// Whether every point within `margin` pixels of (x, y) lies inside `mask`.
bool InsideMask(const std::vector<uint8_t>& mask, int width, int height, double x, double y, double margin);

}  // namespace fpsynth
