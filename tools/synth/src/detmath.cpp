#include "detmath.h"

#include <cmath>

namespace fpsynth {
namespace {

// pi/2 in two parts, so that x - q * pi/2 keeps its precision for large q.
constexpr double kHalfPiHi = 1.5707963267341256e+00;
constexpr double kHalfPiLo = 6.0771005065061922e-11;

// Taylor series on |r| <= pi/4.
double SinPoly(double r) {
  const double r2 = r * r;
  return r * (1 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 +
         r2 * (-1.0 / 39916800 + r2 * (1.0 / 6227020800.0)))))));
}

double CosPoly(double r) {
  const double r2 = r * r;
  return 1 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 +
         r2 * (-1.0 / 3628800 + r2 * (1.0 / 479001600.0))))));
}

// Sine or cosine by quadrant: `shift` 0 for sine, 1 for cosine.
double SinCos(double x, int shift) {
  const double q = std::nearbyint(x / (kHalfPiHi + kHalfPiLo));
  const double r = (x - q * kHalfPiHi) - q * kHalfPiLo;
  const long quadrant = (static_cast<long>(q) + shift) & 3;
  switch (quadrant) {
    case 0: return SinPoly(r);
    case 1: return CosPoly(r);
    case 2: return -SinPoly(r);
    default: return -CosPoly(r);
  }
}

// Arc tangent for |z| <= 1: two half-angle steps bring z below tan(pi/16).
double AtanUnit(double z) {
  for (int i = 0; i < 2; ++i) z = z / (1 + std::sqrt(1 + z * z));
  const double z2 = z * z;
  double sum = 0;
  for (int k = 17; k >= 1; k -= 2) sum = 1.0 / k - z2 * sum;
  return 4 * z * sum;
}

}  // namespace

double Sin(double x) { return SinCos(x, 0); }
double Cos(double x) { return SinCos(x, 1); }

double Atan2(double y, double x) {
  if (x == 0 && y == 0) return 0;
  const double ax = std::fabs(x), ay = std::fabs(y);
  double a = ay <= ax ? AtanUnit(ay / ax) : kPi / 2 - AtanUnit(ax / ay);
  if (x < 0) a = kPi - a;
  return y < 0 ? -a : a;
}

double Exp(double x) {
  if (x < -700) return 0;
  if (x > 700) x = 700;
  const double k = std::nearbyint(x / 0.6931471805599453);
  const double r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
  double sum = 1, term = 1;
  for (int i = 1; i <= 13; ++i) {
    term *= r / i;
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(k));
}

double Log(double x) {
  if (x <= 0) return -1e300;
  int e = 0;
  const double m = std::frexp(x, &e) * 2;  // in [1, 2)
  // log m = 2 atanh(s) with s = (m - 1) / (m + 1) <= 1/3.
  const double s = (m - 1) / (m + 1), s2 = s * s;
  double sum = 0;
  for (int k = 31; k >= 1; k -= 2) sum = 1.0 / k + s2 * sum;
  return 2 * s * sum + (e - 1) * 0.6931471805599453;
}

double Pow(double x, double p) { return x <= 0 ? 0 : Exp(p * Log(x)); }

double WrapAngle(double a) {
  a = std::fmod(a, 2 * kPi);
  return a < 0 ? a + 2 * kPi : a;
}

}  // namespace fpsynth
