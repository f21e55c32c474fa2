#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace clientengine {
namespace {

// Angle tables for |dx|, |dy| up to 49.
struct AngleTables {
  uint8_t direction[50][50];  // round(atan2(dy, dx) / 1.5 degrees), 0..60
  uint8_t halfAngle[50][50];  // round(atan2(b, a) / 2 / 1.5 degrees), 0..30; 30 for a = b = 0
  AngleTables() {
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 50; ++x) {
        const double deg = std::atan2(double(y), double(x)) * 180.0 / M_PI;
        direction[y][x] = uint8_t(std::lround(deg / 1.5));
        halfAngle[y][x] = (x == 0 && y == 0) ? 30 : uint8_t(std::lround(deg / 3.0));
      }
  }
};
const AngleTables& Tables() {
  static const AngleTables tables;
  return tables;
}

// a and b are not negative. Sums that fit take the much cheaper 32-bit division.
void ScaleTo49(int64_t& a, int64_t& b) {
  const int64_t m = std::max(a, b);
  if (m < 50) return;
  if (m <= INT32_MAX / 64) {
    const uint32_t m32 = uint32_t(m), half = m32 / 2;
    a = (uint32_t(a) * 49 + half) / m32, b = (uint32_t(b) * 49 + half) / m32;
  } else {
    a = (a * 49 + m / 2) / m, b = (b * 49 + m / 2) / m;
  }
}

// v / n rounded half away from zero; exact in double for the magnitudes of window sums.
int64_t RoundDiv(int64_t v, int64_t n) {
  const double q = double(v) / double(n);
  return int64_t(q >= 0 ? q + 0.5 : q - 0.5);
}

const uint8_t kFactors[60] = {100, 100, 100, 99, 99, 99, 98, 97, 96, 95, 95, 93, 92, 91, 90, 89, 88, 87, 86, 85,
                              84,  83,  82,  81, 80, 79, 79, 79, 78, 78, 78, 78, 78, 79, 79, 79, 80, 81, 82, 83,
                              84,  85,  86,  87, 88, 89, 90, 91, 92, 93, 95, 95, 96, 97, 98, 99, 99, 99, 100, 100};

}  // namespace

uint32_t ISqrt(uint64_t v) {
  uint64_t r = uint64_t(std::sqrt(double(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return uint32_t(r);
}

uint32_t ISqrtRound(uint64_t v) {
  const uint64_t r = ISqrt(v);
  return uint32_t(v - r * r > r ? r + 1 : r);
}

int PairDistance(int dx, int dy) {
  dx = std::min(std::abs(dx), 255);
  dy = std::min(std::abs(dy), 255);
  const int sq = dx * dx + dy * dy;
  if (sq >= 65536) return 255;
  const int d = int(ISqrt(sq));
  return d % 2 == 0 ? d + 1 : d;
}

int Direction(int dx, int dy) {
  int64_t ax = std::abs(dx), ay = std::abs(dy);
  ScaleTo49(ax, ay);
  const int t = Tables().direction[ay][ax];
  int d;
  if (dx >= 0 && dy >= 0) d = t;
  else if (dx < 0 && dy >= 0) d = 120 - t;
  else if (dx < 0) d = 120 + t;
  else d = 240 - t;
  return d % 240;
}

int FoldDirection(int d) {
  d %= 240;
  if (d < 0) d += 240;
  return d > 120 ? 240 - d : d;
}

int FoldOrientation(int d) {
  d %= 120;
  if (d < 0) d += 120;
  return d > 60 ? 120 - d : d;
}

int RidgeOrientation(int64_t sxx, int64_t syy, int64_t sxy, int64_t n) {
  int64_t a = RoundDiv(std::abs(sxx - syy), n);
  int64_t b = RoundDiv(std::abs(2 * sxy), n);
  ScaleTo49(a, b);
  const int v = Tables().halfAngle[b][a];
  int g;
  if (sxx - syy > 0) g = sxy >= 0 ? v : 120 - v;
  else g = sxy > 0 ? 60 - v : 60 + v;
  if (g == 120) g = 0;
  g += 60;  // ridge orientation: g + 60 modulo 120, g being 0..119
  return g >= 120 ? g - 120 : g;
}

int Coherence(int64_t sxx, int64_t syy, int64_t sxy, int64_t n, int energyLimit) {
  const int64_t e = RoundDiv(sxx, n) / 36, f = RoundDiv(syy, n) / 36, p = RoundDiv(sxy, n) / 36;
  const int64_t e4 = e / 4, f4 = f / 4;
  const int64_t den = (e4 + f4) * (e4 + f4) / 65025;
  if (e + f < int64_t(energyLimit) * energyLimit || den <= 0) return 0;
  const int64_t p4 = p >= 0 ? p / 4 : -((-p + 3) / 4);
  const int64_t num = (2 * p4) * (2 * p4) + (e4 - f4) * (e4 - f4);
  return int(std::min<uint32_t>(255, ISqrtRound(uint64_t(num / den))));
}

int OrientationFactor(int orientation) {
  if (orientation < 0 || orientation >= 120) return 100;
  return kFactors[orientation % 60];
}

}  // namespace clientengine
