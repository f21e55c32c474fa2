/*
 * Builds the probe geometry for a radius R and uses it to give a minutia candidate a direction.
 * BuildProbes fills a circle of 4N integer points, each point turned 45 degrees at length R, and a
 * square of 4M points for each of the first 2N circle points. CandidateDirection reads labels
 * around the circle to pick an orientation index, then around that index's square to choose the
 * turned vector or its opposite; it needs Probes from a successful BuildProbes.
 */
#include "legacy/probes.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace ridge::legacy {
namespace {

constexpr int kTableSize = 20;
constexpr double kQuarterTurn = 1.5707963;
constexpr double kHalfRoot2 = 0.70710678;
constexpr int kMinTotalChanges = 15;  // more changes than this round the circle
constexpr int kMinHalfChanges = 5;    // and at least this many on each half

ProbePoint Turn90(ProbePoint p) { return {-p.y, p.x}; }

// Fills points lo < i < hi by halving, each from a parameter interpolated
// between the rounded end points.
template <class ParamOf, class PointAt>
void FillByHalving(std::vector<ProbePoint>& pts, int lo, int hi, ParamOf param, PointAt point) {
  const int n = hi - lo;
  if (n <= 1) return;
  // Example lo = 0, hi = 5: half = 2, so pts[2] comes from (3·param(pts[0]) + 2·param(pts[5])) /
  // 5, then [0, 2] and [2, 5] are filled likewise.
  const int half = n / 2;
  const double p = (param(pts[lo]) * (n - half) + param(pts[hi]) * half) / n;
  pts[lo + half] = point(p);
  FillByHalving(pts, lo, lo + half, param, point);
  FillByHalving(pts, lo + half, hi, param, point);
}

// Label 1 outside the image.
uint8_t Sample(const PixelPlane& plane, int x, int y) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return kNeutral;
  return plane.label[PixelPlane::Cell(x, y)];
}

// A run of neutral samples between two equal labels takes that label; false
// when every sample is neutral.
bool FillGaps(std::vector<uint8_t>& s) {
  const int n = static_cast<int>(s.size());
  int first = -1;
  for (int i = 0; i < n && first < 0; ++i)
    if (s[i] != kNeutral) first = i;
  if (first < 0) return false;
  // Starting from a non-neutral sample meets each neutral run whole, even across the end: {0, 1,
  // 1, 0, 2, 1} becomes {0, 0, 0, 0, 2, 1}, the last run lying between 2 and 0.
  for (int k = 0; k < n;) {
    const int i = (first + k) % n;
    if (s[i] != kNeutral) {
      ++k;
      continue;
    }
    int len = 0;
    while (s[(i + len) % n] == kNeutral) ++len;
    const uint8_t before = s[(i + n - 1) % n], after = s[(i + len) % n];
    if (before == after)
      for (int j = 0; j < len; ++j) s[(i + j) % n] = before;
    k += len;
  }
  return true;
}

// The orientation index over v[0..2N), or -1.
int OrientationIndex(const std::vector<int>& v, int n) {
  const int size = 2 * n;
  int best = v[0], first = 0, last = 0;
  for (int k = 1; k < size; ++k) {
    if (v[k] > best) {
      best = v[k], first = last = k;
    } else if (v[k] == best) {
      if (k - last < n) {
        last = k;
        continue;
      }
      bool larger = false;
      for (int j = k + 1; j < size && !larger; ++j) larger = v[j] > best;
      if (larger) continue;
      // Reached only when a second maximum lies n or more past the run and nothing larger follows.
      // More than n apart gives the midpoint across the wrap (n = 4, maxima at 1 and 7: (1 + 8 +
      // 7) / 2 % 8 = 0); exactly n gives -1.
      return k - last > n ? ((last + size + k) / 2) % size : -1;
    }
  }
  // One run of maxima spanning less than n gives its middle, e.g. maxima at 2 and 3 give 2.
  return last - first < n ? (first + last) / 2 : -1;
}

// The 4N circle points of radius R (N at least 1), from (Ri, 0) towards +y.
void BuildCircle(double radius, std::vector<ProbePoint>& c) {
  // R = 4: N = trunc(6.28) = 6 and Ri = 4, so 24 points, (4, 0) at 0 and (0, 4) at 6; later
  // quarters are quarter turns of the points N earlier.
  const int ri = RoundEven(radius), n = static_cast<int>(radius * kQuarterTurn);
  c.assign(4 * n, {0, 0});
  c[0] = {ri, 0};
  c[n] = {0, ri};
  FillByHalving(
      c, 0, n, [](ProbePoint p) { return std::atan2(double(p.y), double(p.x)); },
      [&](double phi) { return ProbePoint{RoundEven(radius * std::cos(phi)), RoundEven(radius * std::sin(phi))}; });
  for (int k = n + 1; k < 4 * n; ++k) c[k] = Turn90(c[k - n]);
}

}  // namespace

double DistanceTable(int a, int b) {
  static const auto table = [] {
    std::array<double, kTableSize * kTableSize> t{};
    for (int i = 0; i < kTableSize; ++i)
      for (int j = 0; j < kTableSize; ++j) t[i * kTableSize + j] = std::nearbyint(std::sqrt(double(i * i + j * j)) * 1e6) / 1e6;
    return t;
  }();
  return table[a * kTableSize + b];
}

bool HasProbeCircle(double radius) { return radius * kQuarterTurn >= 1; }

bool CircleFitsDistanceTable(double radius) {
  if (!HasProbeCircle(radius)) return true;
  if (radius >= kTableSize) return false;  // (Ri, 0) alone lies beyond it
  std::vector<ProbePoint> circle;
  BuildCircle(radius, circle);
  // BuildProbes looks up DistanceTable(|x − y|, |x + y|), and both arguments are at most |x| +
  // |y|.
  for (const ProbePoint& p : circle)
    if (std::abs(p.x) + std::abs(p.y) >= kTableSize) return false;
  return true;
}

bool BuildProbes(double radius, Probes& probes) {
  probes.radius = radius;
  // Checked before any conversion: a radius far below 0 has no integer form.
  if (!HasProbeCircle(radius)) return false;
  probes.ri = RoundEven(radius);
  const int n = probes.n = static_cast<int>(radius * kQuarterTurn);
  std::vector<ProbePoint>& c = probes.circle;
  BuildCircle(radius, c);
  probes.turned.resize(4 * n);
  for (int k = 0; k < 4 * n; ++k) {
    // (x − y, x + y) is the point turned 45 degrees and lengthened by √2; f rescales it to length
    // R. E.g. (4, 0) with R = 4 gives (4, 4)·0.7071, rounded to (3, 3).
    const int d = c[k].x - c[k].y, s = c[k].x + c[k].y;
    const double f = radius / DistanceTable(std::abs(d), std::abs(s));
    probes.turned[k] = {RoundEven(d * f), RoundEven(s * f)};
  }
  const int m = probes.m = static_cast<int>(2 * radius * kHalfRoot2);
  probes.squares.assign(2 * n, std::vector<ProbePoint>(std::max(4 * m, 1), {0, 0}));
  for (int k = 0; k < 2 * n && m > 0; ++k) {
    const ProbePoint p = c[k];
    // The first side lies on the line through (cx, cy), at R/√2 along p and perpendicular to p.
    // tau is the offset along (−p.y, p.x) in units of |p|, from corner sq[0] (tau = −scale) to
    // corner sq[M] (tau = scale), both about R from the centre.
    const double scale = radius * kHalfRoot2 / DistanceTable(std::abs(p.x), std::abs(p.y));
    const double cx = p.x * scale, cy = p.y * scale;
    const double norm = double(p.x) * p.x + double(p.y) * p.y;
    std::vector<ProbePoint>& sq = probes.squares[k];
    sq[0] = {RoundEven(cx + cy), RoundEven(cy - cx)};
    sq[m] = Turn90(sq[0]);
    FillByHalving(
        sq, 0, m, [&](ProbePoint q) { return (q.y * p.x - q.x * p.y) / norm; },
        [&](double tau) { return ProbePoint{RoundEven(cx - p.y * tau), RoundEven(cy + p.x * tau)}; });
    for (int j = m + 1; j < 4 * m; ++j) sq[j] = Turn90(sq[j - m]);
  }
  return true;
}

Direction CandidateDirection(const PixelPlane& plane, const Probes& probes, int x, int y) {
  const Direction none{0, 0, static_cast<int16_t>(probes.ri)};
  const int n = probes.n, points = 4 * n;
  std::vector<uint8_t> s(points);
  for (int k = 0; k < points; ++k) s[k] = Sample(plane, x + probes.circle[k].x, y + probes.circle[k].y);
  if (!FillGaps(s)) return none;
  std::vector<int> c(points);
  int total = 0;
  // c[k] counts the label steps up to point k, point 0 taking the step from the last point. Labels
  // 0..2 make each step 0, 1 or 2.
  for (int k = 0; k < points; ++k) c[k] = total += std::abs(s[k] - s[(k + points - 1) % points]);
  if (total <= kMinTotalChanges) return none;
  for (int k = 0; k < 2 * n; ++k) {
    const int h = c[k + 2 * n] - c[k];
    // Every half circle needs at least 5 changes and must leave at least 5 to the other half.
    if (h < kMinHalfChanges || h >= total - (kMinHalfChanges - 1)) return none;
  }
  std::vector<int> q(points), v(2 * n);
  // q[k] holds the changes of the N steps after k, wrapping by adding total; v[k] sums two
  // opposite quarters.
  for (int k = 0; k < points; ++k) q[k] = k < 3 * n ? c[k + n] - c[k] : c[k - 3 * n] - c[k] + total;
  for (int k = 0; k < 2 * n; ++k) v[k] = q[k] + q[k + 2 * n];
  const int index = OrientationIndex(v, n);
  if (index < 0) return none;

  const std::vector<ProbePoint>& square = probes.squares[index];
  const int sides = static_cast<int>(square.size());
  std::vector<uint8_t> t(sides);
  for (int j = 0; j < sides; ++j) t[j] = Sample(plane, x + square[j].x, y + square[j].y);
  FillGaps(t);
  int a = 0, b = 0;
  for (int j = 0; j < sides; ++j) (j < sides / 2 ? a : b) += std::abs(t[j] - t[(j + 1) % sides]);
  if (a == b) return {0, 0, 0};
  // c[k + 2N] is c[k] turned twice, its negation, so turned[index + 2N] is the opposite vector;
  // the half of the square with more changes decides.
  const ProbePoint& vec = probes.turned[a > b ? index : index + 2 * n];
  return {static_cast<int16_t>(vec.x), static_cast<int16_t>(vec.y), 0};
}

}  // namespace ridge::legacy
