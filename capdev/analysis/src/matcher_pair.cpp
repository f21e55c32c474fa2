/*
 * Compares two minutia lists. For each A record it keeps the B record within translation and angle
 * tolerance whose neighbourhood matches best and whose paired neighbours also agree. It then
 * removes duplicate B choices, turns the survivors into MatchedPairs sorted by error and runs the
 * warp and motion estimates on them. Those results fill MatchStats for matchDecide. It marks
 * chosen A records, may print a report, and returns the pair count on a pass, otherwise 0.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bsd_qsort.h"
#include "matcher.h"
#include "matcher_geometry.h"

namespace capan {
namespace {

struct PairCandidate {
  int a;  // record of list A
  int b;  // record of list B; -1 once dropped as a duplicate
  // m is the number of matched neighbours of the chosen comparison.
  int m;
  float error;
};

// B ascending, then more matched neighbours, then lower error: the first candidate of each B group
// is the best and is the one kept.
int ByBThenCountThenError(const void* x, const void* y) {
  const auto* p = static_cast<const PairCandidate*>(x);
  const auto* q = static_cast<const PairCandidate*>(y);
  if (p->b != q->b) return p->b < q->b ? -1 : 1;
  if (p->m != q->m) return p->m > q->m ? -1 : 1;
  if (p->error != q->error) return p->error < q->error ? -1 : 1;
  return 0;
}

// This comparator only moves dropped candidates after kept ones and returns 0 between two kept
// ones; their order is re-sorted by error later.
int KeptFirst(const void* x, const void* y) {
  const auto* p = static_cast<const PairCandidate*>(x);
  const auto* q = static_cast<const PairCandidate*>(y);
  if (p->b < 0) return 1;
  if (q->b < 0) return -1;
  return 0;
}

int ByError(const void* x, const void* y) {
  // Errors are scaled by -1000 and truncated, so 0.1234 and 0.1239 both become -123 and compare
  // equal. The order is ascending error.
  const int kx = static_cast<int>(-1000 * static_cast<const MatchedPair*>(x)->error);
  const int ky = static_cast<int>(-1000 * static_cast<const MatchedPair*>(y)->error);
  return kx > ky ? -1 : (kx < ky ? 1 : 0);
}

struct SecondOrder {
  double mean = 0;
  int weak = 0;
  int examined = 0;
};

// Do the neighbours that a's comparison paired also agree with each other?
SecondOrder CheckNeighbours(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a,
                            const NeighbourMatch& nm, const AlgParams& p) {
  SecondOrder s;
  double sum = 0;
  for (int k = 0; k < a.neighCount; ++k) {
    if (nm.corr[k] < 0) continue;
    const MinuRecord& na = listA[a.neigh[k].index];
    const MinuRecord& nb = listB[nm.corr[k]];
    NeighbourMatch inner;
    // Each neighbour pairing is itself compared as a neighbourhood.
    const int m2 = matchNeighbourhoods(listA, listB, na, nb, p, inner);
    const double r1 = na.neighCount > 0 ? static_cast<double>(m2) / na.neighCount : 0;
    const double r2 = nb.neighCount > 0 ? static_cast<double>(m2) / nb.neighCount : 0;
    // m2 = 6 with 12 and 8 neighbours gives 0.5 and 0.75, and the larger, 0.75, is kept.
    const double ratio = r1 > r2 ? r1 : r2;
    if (ratio < p.matchRecScore2) ++s.weak;
    sum += ratio;
    ++s.examined;
  }
  // With no paired neighbours, mean stays 0.
  if (s.examined > 0) s.mean = sum / s.examined;
  return s;
}

}  // namespace

int matchPair(MinuRecord* A, int nA, const MinuRecord* B, int nB, const AlgParams& p, const uint8_t* headerA,
              const uint8_t* headerB) {
  if (nA < 1 || nB < 1) return 0;
  // For example, 15 * 0.3 = 4.5 truncates to 4, and any result is capped at 4.
  int minimum = static_cast<int>(p.maxNeigh * p.neighMatchPercent);
  if (minimum > 4) minimum = 4;
  MatchStats st;
  for (int j = 0; j < nB; ++j)
    if (B[j].flags) st.flagB = 1;

  PairCandidate cand[kMaxCandidates];
  int nc = 0, examined = 0;
  double weightSum = 0;
  // The scan stops once maximumScore + 5 candidates exist. flagA covers only the A records
  // visited, including the one at which it stops.
  const int stopAt = p.maximumScore + 5;
  for (int i = 0; i < nA && nc < kMaxCandidates; ++i) {
    if (A[i].flags) st.flagA = 1;
    if (nc >= stopAt) break;
    ++examined;
    int best = -1, bestM = 0;
    float bestEs = 0;
    for (int j = 0; j < nB; ++j) {
      if (std::abs(A[i].x - B[j].x) > p.maxTranslation || std::abs(A[i].y - B[j].y) > p.maxTranslation) continue;
      if (!(std::fabs(minuAngleWrap(static_cast<double>(A[i].angle) - B[j].angle)) < p.angTol)) continue;
      NeighbourMatch nm;
      const int m = matchNeighbourhoods(A, B, A[i], B[j], p, nm);
      // The summed neighbour cost is scaled down by 262144 before the thresholds below are
      // applied.
      const float es = nm.error / 262144.0f;
      const int low = A[i].neighCount < B[j].neighCount ? A[i].neighCount : B[j].neighCount;
      // The ratio uses the smaller neighbour count.
      const double r = low < 1 ? 0 : static_cast<double>(m) / low;
      // A lower error accepts a lower neighbour ratio, but every tier needs at least the minimum
      // count.
      const bool good = (r >= p.neighMatchPercent || (es <= 0.095 && r >= 0.205) || (es <= 0.2 && r >= 0.287) ||
                         (es <= 0.26 && r >= 0.328)) &&
                        m >= minimum;
      if (!good) {
        const int ci = A[i].sectors, cj = B[j].sectors;
        // A rescue needs unflagged lists, a sector run of 2..4 and sector counts that are low and
        // at least two apart.
        const bool rescue = r >= 0.287 && es <= 0.3 && nm.run >= 2 && nm.run <= 4 && st.flagA + st.flagB == 0 &&
                            m >= minimum - 1 && (ci <= 5 || cj <= 5) && std::abs(ci - cj) >= 2;
        if (!rescue) continue;
      }
      // The negated comparison also rejects a NaN error.
      if (!(es <= p.matchFloatScore)) continue;
      const SecondOrder so = CheckNeighbours(A, B, A[i], nm, p);
      if (!(so.mean >= p.matchRecScore)) continue;
      if (so.examined > 0 && static_cast<double>(so.weak) / so.examined > p.maxFailedNeighRatio) continue;
      // Every B record that passes is counted, not only the best, so accepted can exceed the pair
      // count.
      ++st.accepted;
      // On equal m and error, the earlier j stays.
      if (m > bestM || (m == bestM && (best < 0 || es < bestEs))) {
        best = j;
        bestM = m;
        bestEs = es;
      }
    }
    if (best >= 0) {
      cand[nc++] = {i, best, bestM, bestEs};
      A[i].mark = 2;
      // The weight sum includes candidates later dropped as duplicates, yet it is divided by n,
      // the number kept.
      weightSum += static_cast<double>(A[i].weight) * B[best].weight;
    }
  }

  // Of candidates that share a B record the first in (B, count, error) order stays.
  bsdQsort(cand, static_cast<size_t>(nc), sizeof(PairCandidate), ByBThenCountThenError);
  int lastKeptB = -1;
  for (int k = 0; k < nc; ++k) {
    // After sorting, later entries of a B group are dropped by setting b to -1.
    if (k > 0 && cand[k].b == lastKeptB) cand[k].b = -1;
    else lastKeptB = cand[k].b;
  }
  bsdQsort(cand, static_cast<size_t>(nc), sizeof(PairCandidate), KeptFirst);
  int n = 0;
  while (n < nc && cand[n].b >= 0) ++n;

  MatchedPair pairs[kMaxCandidates];
  double errorSum = 0;
  for (int k = 0; k < n; ++k) {
    const MinuRecord& a = A[cand[k].a];
    const MinuRecord& b = B[cand[k].b];
    pairs[k] = {a.x, a.y, b.x, b.y, cand[k].error,
                static_cast<float>(minuAngleWrap(static_cast<double>(a.angle) - b.angle))};
    errorSum += cand[k].error;
    st.mSum += cand[k].m;
  }
  // Ascending error order is what matchWarpEstimate expects.
  bsdQsort(pairs, static_cast<size_t>(n), sizeof(MatchedPair), ByError);

  const WarpResult warp = matchWarpEstimate(pairs, n);
  MotionResult motion;
  // With no acceptance, motion keeps its zero defaults.
  if (st.accepted > 0) motion = matchMotionEstimate(pairs, n, warp);

  st.n = n;
  st.wa = warp.wa;
  st.wd = warp.wd;
  st.avgError = n > 0 ? static_cast<float>(errorSum / n) : 0;
  st.avgCount = n > 0 ? static_cast<float>(static_cast<double>(st.mSum) / n) : 0;
  // Here nc counts candidates before duplicates are removed.
  st.pairsFrac = examined > 0 ? static_cast<float>(static_cast<double>(nc) / examined) : 0;
  st.avgWeight = n > 0 ? static_cast<float>(weightSum / n) : 0;
  st.sigAng = motion.sigAng;
  st.rotation = motion.rotation;
  st.altRot = motion.altRot;
  st.qualityA = headerA ? headerA[kHdrQuality] : 0;
  st.qualityB = headerB ? headerB[kHdrQuality] : 0;
  const int verdict = matchDecide(p, st);

  // nc = 10, wa = 0.9 and wd = 0.95 give a score of 12.825.
  const double score = nc * static_cast<double>(st.wa) * st.wd * 1.5;
  switch (p.outputStyle) {
    case 1:
      std::printf("Total matches=%ld rotation=%4.2f (radians) xoff=%ld yoff=%ld                  avgError=%f warpAngl=%f "
                  "warpDist=%f sigAng=%f imgConfS=%d imgConfF=%d pass=%ld altRot=%f aDiff=%f\n",
                  static_cast<long>(nc), motion.rotation, static_cast<long>(motion.xOffset),
                  static_cast<long>(motion.yOffset), st.avgError, st.wa, st.wd, st.sigAng, st.qualityA, st.qualityB,
                  static_cast<long>(verdict), motion.altRot, motion.rotation - motion.altRot);
      break;
    case 2:
      std::printf("%6.2f %2ld\n", score, static_cast<long>(verdict));
      break;
    case 3:
      std::printf("%6.2f %2ld %2ld %8.6f %8.5f %8.5f\n", score, static_cast<long>(verdict), static_cast<long>(nc),
                  st.avgError, st.wa, st.wd);
      break;
    default:
      break;
  }
  return verdict == 1 ? n : 0;
}

}  // namespace capan
