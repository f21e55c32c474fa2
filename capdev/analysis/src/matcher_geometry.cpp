/*
 * Measures how consistently matched pairs keep their layout between sides A and B.
 * matchWarpEstimate walks the pairs in their given error order, scoring distance differences
 * between consecutive pairs into wd and turning-angle differences into wa, and records up to six
 * outlier indices. It then removes those outliers, or the single worst pair, re-sorts the rest by
 * distance from a reference pair, scores again and keeps the better of the two scores.
 * matchMotionEstimate drops the same outliers and derives the offsets, a circular mean rotation,
 * its spread and a rigid rotation from centred cross and dot sums.
 */
#include "matcher_geometry.h"

#include <cmath>

#include "bsd_qsort.h"
#include "matcher.h"

namespace capan {
namespace {

double Dist(double x, double y) { return std::sqrt(x * x + y * y); }

// Difference of the A-side and B-side distances between two pairs.
double D(const MatchedPair& p, const MatchedPair& q) {
  // This is positive when the two pairs lie farther apart on side A than on side B.
  return Dist(p.xA - q.xA, p.yA - q.yA) - Dist(p.xB - q.xB, p.yB - q.yB);
}

// Difference of the turning angles through three pairs on the two sides.
double T(const MatchedPair& p, const MatchedPair& q, const MatchedPair& r) {
  const double ta = minuAngleWrap(std::atan2(p.yA - q.yA, p.xA - q.xA + 1e-8) - std::atan2(q.yA - r.yA, q.xA - r.xA + 1e-8));
  const double tb = minuAngleWrap(std::atan2(p.yB - q.yB, p.xB - q.xB + 1e-8) - std::atan2(q.yB - r.yB, q.xB - r.xB + 1e-8));
  return minuAngleWrap(ta - tb);
}

// Fa(0.04, 4) = 1 - sqrt(0.01) / 4 = 0.975, and a count below 1 gives 1. Fd scales pixel distances
// by 0.02: Fd(400, 4) = 1 - 0.02 * 10 / 4 = 0.95.
double Fa(double s, int c) { return c >= 1 ? 1 - std::sqrt(s / c + 1e-8) / c : 1; }
double Fd(double s, int c) { return c >= 1 ? 1 - 0.02 * std::sqrt(s / c + 1e-8) / c : 1; }

// A pair with its squared B-side distance from the reference pair.
struct Keyed {
  int64_t key;
  MatchedPair pair;
};

int ByKey(const void* a, const void* b) {
  const int64_t ka = static_cast<const Keyed*>(a)->key, kb = static_cast<const Keyed*>(b)->key;
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Orders the pairs by the squared distance of their B points from the reference's.
void SortFromReference(MatchedPair* pairs, int n, const MatchedPair& ref) {
  // n must not exceed kMaxCandidates.
  Keyed keyed[kMaxCandidates];
  for (int i = 0; i < n; ++i) {
    const int64_t dx = pairs[i].xB - ref.xB, dy = pairs[i].yB - ref.yB;
    keyed[i] = {dx * dx + dy * dy, pairs[i]};
  }
  bsdQsort(keyed, static_cast<size_t>(n), sizeof(Keyed), ByKey);
  for (int i = 0; i < n; ++i) pairs[i] = keyed[i].pair;
}

// Pairs in order without the recorded outliers, each record used once in recording order.
// Returns the number kept in `kept` (room for n).
int WithoutOutliers(const MatchedPair* pairs, int n, const WarpResult& w, MatchedPair* kept) {
  // The cursor next only advances, so the outlier indices must be ascending. matchWarpEstimate
  // records them that way, because each new index lies at least two steps past the previous one.
  int count = 0, next = 0;
  for (int i = 0; i < n; ++i) {
    if (next < w.outlierCount && w.outliers[next] == i) {
      ++next;
      continue;
    }
    kept[count++] = pairs[i];
  }
  return count;
}

}  // namespace

WarpResult matchWarpEstimate(const MatchedPair* P, int n) {
  WarpResult w;
  if (n < 1) return w;
  // The limit is 0.24n rounded and clamped to 1..6 to fit outliers[6]: n = 10 gives 2, and n = 30
  // gives 7, clamped to 6.
  int limit = static_cast<int>(0.24 * n + 0.5);
  if (limit < 1) limit = 1;
  if (limit > 6) limit = 6;
  const MatchedPair* g = &P[0];
  // The reference is P[1] when the step from P[1] to P[2] keeps distance better than the step from
  // P[0] to P[1].
  if (n >= 3 && std::fabs(D(P[1], P[2])) < std::fabs(D(P[0], P[1]))) g = &P[1];

  // largest starts at 15 pixels, so worst moves only when a step exceeds that. Otherwise worst
  // stays at the last pair, which has the highest error in ascending-error order.
  double sumD = 0, sumA = 0, largest = 15.0;
  int worst = n - 1;
  for (int k = 1; k < n; ++k) {
    const double d = D(P[k - 1], P[k]);
    sumD += d * d;
    if (std::fabs(d) > largest) {
      largest = std::fabs(d);
      worst = k - 1;
    }
    if (k >= n - 1) continue;
    const double a = T(P[k - 1], P[k], P[k + 1]);
    sumA += a * a;
    // Turns whose difference has a cosine of at least 0.8 count as consistent and need no outlier
    // search.
    if (std::cos(a) >= 0.8) continue;
    const bool sameA = g->xA == P[k].xA && g->yA == P[k].yA;
    const double tx = sameA ? 0 : T(*g, P[k], P[k + 1]);
    // Each candidate is scored by replacing one of the three pairs with the reference. The +3
    // penalty means the earlier pair is chosen only when its score clearly wins, and ties favour
    // k-1, then k, then k+1.
    const double x = tx * tx + 3;
    const double ty = T(P[k - 1], *g, P[k + 1]);
    const double y = ty * ty;
    const double tz = T(P[k - 1], P[k], *g);
    const double z = tz * tz;
    int outlier = -1;
    if (x <= y && x <= z) outlier = k - 1;
    else if (y <= x && y <= z) outlier = k;
    else if (z <= x && z <= y) outlier = k + 1;
    if (outlier < 0 || w.outlierCount >= limit) continue;
    // A sharp turn right after a recorded outlier is taken as caused by it and is not recorded
    // again.
    if (w.outlierCount > 0 && std::abs(w.outliers[w.outlierCount - 1] - k) < 2) continue;
    w.outliers[w.outlierCount++] = outlier;
  }
  double a1 = Fa(sumA, n - 2);
  if (a1 < -0.75) a1 = std::fabs(a1);
  const double d1 = Fd(sumD, n - 1);

  MatchedPair f[kMaxCandidates];
  int m = 0;
  // With no outliers and at least ten pairs, only the first pair of the worst step is dropped;
  // otherwise the recorded outliers are dropped, which may be none.
  if (w.outlierCount == 0 && n >= 10) {
    for (int i = 0; i < n; ++i)
      if (i != worst) f[m++] = P[i];
  } else {
    m = WithoutOutliers(P, n, w, f);
  }
  // The second walk visits pairs in spatial order around the reference, not in error order.
  SortFromReference(f, m, *g);

  double sumD2 = 0, sumA2 = 0;
  int bad = 0;
  for (int k = 1; k < m; ++k) {
    const double d = D(f[k - 1], f[k]);
    sumD2 += d * d;
    if (k >= m - 1) continue;
    const double a = T(f[k - 1], f[k], f[k + 1]);
    sumA2 += a * a;
    // A step counts as bad for a distance difference of 25 or more, a turn above 0.25, or 15
    // together with 0.2.
    if (std::fabs(d) >= 25 || std::fabs(a) > 0.25 || (std::fabs(d) >= 15 && std::fabs(a) > 0.2)) ++bad;
  }
  const double a2 = Fa(sumA2, m - 2), d2 = Fd(sumD2, m - 1);
  w.wa = static_cast<float>(a1 > a2 ? a1 : a2);
  w.wd = static_cast<float>(d1 > d2 ? d1 : d2);
  // The negative sign is the marker that matchDecide may clear for a comparison that is otherwise
  // good; only one of the two scores is negated.
  if (bad >= 4 && m - 1 < 13) w.wd = -std::fabs(w.wd);
  else if (bad >= 2 && m - 1 < 10) w.wa = -std::fabs(w.wa);
  return w;
}

MotionResult matchMotionEstimate(const MatchedPair* pairs, int n, const WarpResult& warp) {
  MotionResult r;
  MatchedPair kept[kMaxCandidates];
  const int cnt = WithoutOutliers(pairs, n, warp, kept);
  // With nothing kept, all fields stay zero.
  if (cnt < 1) return r;
  double sx = 0, sy = 0, sc = 0, ss = 0;
  for (int i = 0; i < cnt; ++i) {
    sx += kept[i].xB - kept[i].xA;
    sy += kept[i].yB - kept[i].yA;
    // The rotation mean skips the first kept pair and divides by cnt - 1.
    if (i == 0) continue;
    sc += std::cos(kept[i].rotation);
    ss += std::sin(kept[i].rotation);
  }
  r.xOffset = static_cast<int>(sx / cnt + 0.5);
  r.yOffset = static_cast<int>(sy / cnt + 0.5);
  const double rotation = cnt >= 2 ? std::atan2(ss / (cnt - 1), sc / (cnt - 1)) : 0;
  r.rotation = static_cast<float>(rotation);
  double sum = 0, largest = 0;
  for (int i = 0; i < cnt; ++i) {
    const MatchedPair& p = kept[i];
    const double d = minuAngleWrap(p.rotation - rotation);
    sum += d * d;
    if (std::fabs(d) > largest) largest = std::fabs(d);
  }
  int count = cnt;
  // With more than two pairs, the largest deviation is left out. For example, deviations of 0.1,
  // 0.1 and 0.4 give sqrt(0.02 / 2) = 0.1.
  if (cnt > 2) {
    sum -= largest * largest;
    count = cnt - 1;
  }
  r.sigAng = static_cast<float>(std::sqrt(sum / (count + 1e-8) + 1e-8));

  // Rigid estimate: centred points, rotation from the cross and dot sums.
  int64_t mxa = 0, mya = 0, mxb = 0, myb = 0;
  for (int i = 0; i < cnt; ++i) {
    const MatchedPair& p = kept[i];
    mxa += p.xA;
    mya += p.yA;
    mxb += p.xB;
    myb += p.yB;
  }
  // Integer division truncates the centroids toward zero, and these overwrite the rounded mean
  // offsets.
  mxa /= cnt;
  mya /= cnt;
  mxb /= cnt;
  myb /= cnt;
  r.xOffset = static_cast<int>(mxb - mxa);
  r.yOffset = static_cast<int>(myb - mya);
  double dot = 0, cross = 0;
  for (int i = 0; i < cnt; ++i) {
    const MatchedPair& p = kept[i];
    const double ax = p.xA - mxa, ay = p.yA - mya, bx = p.xB - mxb, by = p.yB - myb;
    dot += ax * bx + ay * by;
    cross += ax * by - ay * bx;
  }
  // When dot is below 1, altRot stays 0.
  if (dot >= 1) {
    const double len = std::sqrt(dot * dot + cross * cross);
    r.altRot = static_cast<float>(std::atan2(cross / len, dot / len));
  }
  return r;
}

}  // namespace capan
