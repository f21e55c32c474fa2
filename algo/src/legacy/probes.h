// Probe circle and probe squares around a minutia candidate, and the direction
// they give it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "legacy/pixel_plane.h"

namespace ridge::legacy {

// Nearest integer, halves to the even one.
inline int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

struct ProbePoint {
  int x, y;
};

struct Probes {
  double radius = 0;
  int ri = 0;
  int n = 0;                           // N: a quarter of the circle's points
  int m = 0;                           // M: a quarter of a square's points
  std::vector<ProbePoint> circle;      // 4N points from (Ri, 0) turning towards +y
  std::vector<ProbePoint> turned;      // t[k]: the point turned by 45 degrees, length R
  std::vector<std::vector<ProbePoint>> squares;  // for the first 2N circle points, 4M each
};

// Builds the probes for radius R; false when R is too small for a circle.
bool BuildProbes(double radius, Probes& probes);
// Whether R gives a probe circle at all (N = trunc(R x pi/2) of 1 or more).
bool HasProbeCircle(double radius);
// Whether every point of the probe circle of radius R lies within the distance
// table (|x| + |y| of 19 or less); a radius without a circle fits.
bool CircleFitsDistanceTable(double radius);

struct Direction {
  int16_t vx = 0, vy = 0;
  int16_t weight = 0;  // 0, or Ri when no direction was found
};

Direction CandidateDirection(const PixelPlane& plane, const Probes& probes, int x, int y);

// sqrt(a^2 + b^2) rounded to six decimals, a and b 0..19.
double DistanceTable(int a, int b);

}  // namespace ridge::legacy
