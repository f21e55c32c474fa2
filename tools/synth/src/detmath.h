// Sine, cosine, arc tangent and exponential from basic IEEE arithmetic only,
// so synthetic prints do not change with the C library's maths routines.
// Accurate to about 1e-12, far beyond what the images need.
#pragma once

namespace fpsynth {

constexpr double kPi = 3.14159265358979323846;

double Sin(double x);
double Cos(double x);
double Atan2(double y, double x);
double Exp(double x);
double Log(double x);  // x > 0
double Pow(double x, double p);  // x >= 0
// Angle folded into [0, 2 pi).
double WrapAngle(double a);

}  // namespace fpsynth
