// The map from a finger to an impression: elastic bumps, then rotation about the
// image centre and translation.
#include "detmath.h"
#include "parameters.h"
#include "prng.h"
#include "fpsynth/synth.h"

#include <algorithm>

namespace fpsynth {

Transform::Transform(const ImpressionParams& p, int width, int height) {
  // The bumps draw from a stream derived from the impression seed alone, so the same parameters
  // always give the same distortion.
  Random random(MixSeed(p.seed, 0x5452414E));
  const double sigma = params::kDistortionSigma * std::min(width, height);
  // Holds 2 sigma^2; a smaller image side of 400 gives sigma 120.
  sigma2_ = 2 * sigma * sigma;
  // Distortion of zero or less leaves no bumps, so Inverse returns right after undoing the
  // rotation.
  if (p.distortion > 0)
    for (int k = 0; k < params::kDistortionBumps; ++k) {
      const Point centre{random.Uniform(0, width), random.Uniform(0, height)};
      const double size = p.distortion * random.Uniform(0.5, 1), angle = random.Uniform(0, 2 * kPi);
      bumps_.push_back({centre, {size * Cos(angle), size * Sin(angle)}});
    }
  const double r = p.rotation * kPi / 180;
  cosR_ = Cos(r);
  sinR_ = Sin(r);
  cx_ = (width - 1) / 2.0;
  cy_ = (height - 1) / 2.0;
  dx_ = p.dx;
  dy_ = p.dy;
}

// Sums each bump's shift weighted by a Gaussian of the distance to its centre, so a point at a
// centre moves by that bump's full shift.
Point Transform::Displacement(Point p) const {
  Point d;
  for (const Bump& b : bumps_) {
    const double ex = p.x - b.centre.x, ey = p.y - b.centre.y;
    const double w = Exp(-(ex * ex + ey * ey) / sigma2_);
    d.x += w * b.shift.x;
    d.y += w * b.shift.y;
  }
  return d;
}

Point Transform::Forward(Point p) const {
  const Point d = Displacement(p);
  const double vx = p.x + d.x - cx_, vy = p.y + d.y - cy_;
  // Counter-clockwise as seen, with y pointing down.
  return {vx * cosR_ + vy * sinR_ + cx_ + dx_, vy * cosR_ - vx * sinR_ + cy_ + dy_};
}

// Undoes the translation and rotation exactly, then solves p + D(p) = u by fixed-point iteration p
// = u - D(p) for kInverseIterations rounds, so with bumps the result is an approximation.
Point Transform::Inverse(Point q) const {
  const double vx = q.x - cx_ - dx_, vy = q.y - cy_ - dy_;
  const Point u{vx * cosR_ - vy * sinR_ + cx_, vx * sinR_ + vy * cosR_ + cy_};
  Point p = u;
  if (bumps_.empty()) return p;
  for (int i = 0; i < params::kInverseIterations; ++i) {
    const Point d = Displacement(p);
    p = {u.x - d.x, u.y - d.y};
  }
  return p;
}

// Maps a unit step along the angle (minus sine because y points down) and reads the mapped step's
// direction with y negated again, giving the angle counter-clockwise as seen.
double Transform::ForwardAngle(Point p, double angle) const {
  const Point a = Forward(p);
  const Point b = Forward({p.x + Cos(angle), p.y - Sin(angle)});
  return WrapAngle(Atan2(-(b.y - a.y), b.x - a.x));
}

}  // namespace fpsynth
