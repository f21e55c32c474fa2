// Making a finger: shape, pattern, orientation and period fields, ridges, truth.
#include <algorithm>
#include <stdexcept>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {

// Gives the lower-case name of each pattern; a value outside the enumeration gives "?".
const char* PatternName(Pattern pattern) {
  switch (pattern) {
    case Pattern::Arch: return "arch";
    case Pattern::TentedArch: return "tented arch";
    case Pattern::LeftLoop: return "left loop";
    case Pattern::RightLoop: return "right loop";
    case Pattern::Whorl: return "whorl";
  }
  return "?";
}

// Mixes the set seed with the finger number and a fixed tag, so each finger of a set gets its own
// seed, and the same set seed and number always give it again.
uint64_t FingerSeed(uint64_t setSeed, int finger) {
  return MixSeed(setSeed, static_cast<uint64_t>(finger), 0x534554);
}

namespace {

// Ridges are grown only over the finger and a period around it; elsewhere is valley.
std::vector<float> GrowInside(Random& random, const Box& box, const std::vector<float>& orientation,
                              const std::vector<float>& period, int w, int h) {
  const int x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
  const int cw = x1 - x0 + 1, ch = y1 - y0 + 1;
  std::vector<float> out(static_cast<size_t>(w) * h, -1.f);
  // An empty box leaves every pixel at -1 and draws nothing from `random`.
  if (cw <= 0 || ch <= 0) return out;
  std::vector<float> cropOrientation(static_cast<size_t>(cw) * ch), cropPeriod(cropOrientation.size());
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      cropOrientation[static_cast<size_t>(y) * cw + x] = orientation[static_cast<size_t>(y + y0) * w + x + x0];
      cropPeriod[static_cast<size_t>(y) * cw + x] = period[static_cast<size_t>(y + y0) * w + x + x0];
    }
  // Growth runs on the crop only, so its cost follows the size of the finger rather than the size
  // of the image.
  const std::vector<float> grown = GrowRidges(random, cropOrientation, cropPeriod, cw, ch);
  for (int y = 0; y < ch; ++y)
    std::copy_n(&grown[static_cast<size_t>(y) * cw], cw, &out[static_cast<size_t>(y + y0) * w + x0]);
  return out;
}

}  // namespace

// Every draw comes from one generator in a fixed order: shape, pattern, singular points, roll,
// mean period, period field, then growth. Moving or adding a draw changes every finger made from a
// given seed.
Finger MakeFinger(uint64_t seed, const FingerOptions& options) {
  if (options.width < 64 || options.height < 64 || options.width > 4096 || options.height > 4096)
    throw std::invalid_argument("print size must be 64 to 4096 pixels a side");
  if (options.dpi < 250 || options.dpi > 2000) throw std::invalid_argument("resolution must be 250 to 2000 dpi");
  const int w = options.width, h = options.height;
  // Periods are set at 500 dpi. At 1000 dpi the scale is 2, so a mean period of 9 becomes 18
  // pixels.
  const double scale = options.dpi / 500.0;

  Finger f;
  f.width = w;
  f.height = h;
  f.dpi = options.dpi;
  f.seed = seed;
  // The tag keeps this stream apart from the one MakeImpression derives from its own seed.
  Random random(MixSeed(seed, 0x46494E47));
  const Shape shape = DrawShape(random, w, h);
  f.mask = ShapeMask(shape, w, h);
  f.pattern = DrawPattern(random);
  PlaceSingularPoints(random, f.pattern, shape, scale, f.cores, f.deltas);
  const double roll = random.Uniform(-params::kRollMax, params::kRollMax) * kPi / 180;
  // Ridges are only needed over the finger and a period around it.
  const Box box = MaskBox(f.mask, w, h, static_cast<int>(params::kPeriodMeanMax * scale) + 2);
  const std::vector<float> orientation = OrientationField(f.pattern, f.cores, f.deltas, shape, roll, w, h, box);
  const double meanPeriod = random.Uniform(params::kPeriodMeanMin, params::kPeriodMeanMax);
  const std::vector<float> period = PeriodField(random, meanPeriod, scale, w, h);
  f.period = meanPeriod * scale;
  const std::vector<float> grown = GrowInside(random, box, orientation, period, w, h);
  // Minutiae are read from the grown field before softening, so the truth does not depend on
  // SoftenRidges.
  f.minutiae = FindMinutiae(grown, orientation, f.mask, w, h, f.period);
  // The softening radius is the period times kSoftening, rounded by adding 0.5 and truncating.
  f.ridges = SoftenRidges(grown, w, h, static_cast<int>(f.period * params::kSoftening + 0.5));
  return f;
}

}  // namespace fpsynth
