// Pattern class, singular points, and the orientation and period fields.
#include <cmath>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {

Pattern DrawPattern(Random& random) {
  using namespace params;
  const int draw = random.Below(1000);
  if (draw < kArchShare) return Pattern::Arch;
  if (draw < kArchShare + kTentedShare) return Pattern::TentedArch;
  if (draw < kArchShare + kTentedShare + kLeftLoopShare) return Pattern::LeftLoop;
  if (draw < kArchShare + kTentedShare + kLeftLoopShare + kRightLoopShare) return Pattern::RightLoop;
  return Pattern::Whorl;
}

void PlaceSingularPoints(Random& random, Pattern pattern, const Shape& shape, double scale,
                         std::vector<Point>& cores, std::vector<Point>& deltas) {
  const Point core{shape.cx + random.Uniform(-12, 12) * scale, shape.cy - shape.halfTop * random.Uniform(0.05, 0.3)};
  switch (pattern) {
    case Pattern::Arch:
      break;
    case Pattern::TentedArch:
      cores.push_back(core);
      deltas.push_back({core.x + random.Uniform(-10, 10) * scale, core.y + random.Uniform(50, 90) * scale});
      break;
    case Pattern::LeftLoop:
    case Pattern::RightLoop: {
      // A left loop opens to the left, so its delta lies to the right of the core.
      const double side = pattern == Pattern::LeftLoop ? 1 : -1;
      cores.push_back(core);
      deltas.push_back({core.x + side * random.Uniform(50, 90) * scale, core.y + random.Uniform(80, 120) * scale});
      break;
    }
    case Pattern::Whorl: {
      const double dx = random.Uniform(-8, 8) * scale, dy = random.Uniform(8, 20) * scale;
      cores.push_back({core.x - dx, core.y - dy});
      cores.push_back({core.x + dx, core.y + dy});
      deltas.push_back({core.x - random.Uniform(60, 100) * scale, core.y + random.Uniform(70, 110) * scale});
      deltas.push_back({core.x + random.Uniform(60, 100) * scale, core.y + random.Uniform(70, 110) * scale});
      break;
    }
  }
}

std::vector<float> OrientationField(Pattern pattern, const std::vector<Point>& cores,
                                    const std::vector<Point>& deltas, const Shape& shape, double roll,
                                    int width, int height, const Box& box) {
  std::vector<float> field(static_cast<size_t>(width) * height, 0.f);
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x) {
      double theta;
      if (pattern == Pattern::Arch) {
        // Ridges bulge upwards over the middle, less so lower down.
        const double u = (x - shape.cx) / (shape.halfWidth * 0.6);
        const double lift = std::fmin(1.0, std::fmax(0.15, 1 - (y - (shape.cy - shape.halfTop)) / (2 * shape.halfBottom)));
        theta = -Atan2(1.6 * u * Exp(-u * u) * lift, 1);
      } else {
        // Zero-pole model: the product of (z - core) over the product of (z - delta),
        // angles taken as seen (y up), so one arc tangent gives the sum of the angles.
        double re = 1, im = 0;
        for (const Point& c : cores) {
          const double a = x - c.x, b = c.y - y;
          const double r = re * a - im * b;
          im = re * b + im * a;
          re = r;
        }
        for (const Point& d : deltas) {
          // Multiply by the conjugate: the angle of the delta counts negatively.
          const double a = x - d.x, b = -(d.y - y);
          const double r = re * a - im * b;
          im = re * b + im * a;
          re = r;
        }
        theta = 0.5 * Atan2(im, re);
      }
      theta += roll;
      theta = std::fmod(theta, kPi);
      if (theta < 0) theta += kPi;
      field[static_cast<size_t>(y) * width + x] = static_cast<float>(theta);
    }
  return field;
}

std::vector<float> PeriodField(Random& random, double mean, double scale, int width, int height) {
  std::vector<float> field = SmoothNoise(random, width, height, static_cast<int>(params::kSmoothGrid * scale) + 1);
  for (auto& v : field) v = static_cast<float>((mean + params::kPeriodSwing * v) * scale);
  return field;
}

}  // namespace fpsynth
