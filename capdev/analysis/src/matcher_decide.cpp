/*
 * Turns the statistics of one comparison into a verdict by walking an ordered list of threshold
 * rules, where the first rule that fires returns, so reordering rules changes results. It first
 * adjusts the error, then applies early passes on a large pair count and rejects for gross faults
 * or a rotation outside tolerance. Counts near p.failMinu get dedicated branches. Larger counts
 * fall through to tests on the accepted count, the warp consistencies and the neighbour sums.
 */
#include <cmath>

#include "matcher.h"

namespace capan {

// The decision tree over the statistics of one comparison: 1 for a match, else a
// negative code that names the rule that rejected it.
int matchDecide(const AlgParams& p, MatchStats s) {
  const int acc = s.accepted, n = s.n, msum = s.mSum;
  double wa = s.wa, wd = s.wd;
  const double E = s.avgError, M = s.avgCount, F = s.pairsFrac, Q = s.avgWeight, S = s.sigAng;
  const double R = s.rotation, R2 = s.altRot;
  // e is the error used by most rules. Flags on either side lower it by 0.005, and on both sides
  // by 0.015 in total; for example, E = 0.35 with both flagged and a zero offset gives e = 0.335.
  double e = E - p.fscoreOffset;
  if (s.flagA == 1 || s.flagB == 1) e -= 0.005;
  if (s.flagA == 1 && s.flagB == 1) e -= 0.01;
  // dr measures how far the mean per-pair rotation and the rigid rotation estimate disagree.
  const double dr = std::fabs(minuAngleWrap(R - R2));
  // qAvg rounds half up: 80 and 91 give 172 / 2 = 86. A zero quality, which matchPair reports when
  // a header is null, sets both qAvg and qMin to 75.
  int qAvg = (s.qualityA + s.qualityB + 1) / 2, qMin = s.qualityA < s.qualityB ? s.qualityA : s.qualityB;
  if (s.qualityA == 0 || s.qualityB == 0) qAvg = qMin = 75;
  const int f = p.failMinu;
  const double aa = p.angAgreement;
  const bool level5 = p.securityLevel == 5;

  // 0: a clean comparison forgives negative consistencies.
  if (e < 0.345 && S < 0.12 && n > f + 1 && Q >= 1.0 && (e <= 0.32 || (n >= 10 && Q > 1.4 && M >= 7.5))) {
    // matchWarpEstimate negates wa or wd when it counts too many inconsistent steps; a comparison
    // that is otherwise good gets them back positive here.
    wa = std::fabs(wa);
    wd = std::fabs(wd);
  }
  // These two passes come before every reject rule, so a large enough count overrides them all.
  if (n >= p.unconditionalPassMinu) return 1;
  if (n >= p.unconditionalPassMinu - 2 && wa > 0.9 && wd > 0.85) return 1;
  if (n < 2) return -2;
  if (n < f) return -222;
  // Accepted counts every B record that passed for each A record, so many more acceptances than
  // pairs means ambiguous neighbourhoods.
  if (acc > n + 10) return -666;
  if (n < 10 && acc > 1.7 * n && S > 0.06 && e > 0.32) return -666;
  // Either rotation estimate beyond angTol rejects outright.
  if (std::fabs(R) > p.angTol || std::fabs(R2) > p.angTol) return -1;
  if (dr > aa && n < 10 && e > 0.26 && ((M < 9.0 && e > 0.34) || M < 8.3 || level5)) return -17;
  if (dr > 0.74 * aa && n < 10 && S > 0.12) return -27;
  if (dr > 0.74 * aa && n < 7 && S > 0.05 && e > 0.32) return -37;
  if (e < 0.19 && wa > 0.7 && wd > 0.7) return 1;
  // Counts of at most two above the minimum face checks on rotation agreement, angular spread,
  // warp, error and image quality.
  if (n <= f + 2) {
    if (dr > 1.11 * aa) return -17;
    if (dr > 0.78 * aa && e > 0.335) return -16;
    if (n < 5 && dr > 0.7 * aa && e > 0.34 && qAvg >= 90) return -16;
    if (S >= 0.17) return -10;
    if (wa < 0.875 && wd < 0.875) return -11;
    if ((wa < 0.875 || wd < 0.875) && qMin >= 86 && qAvg >= 91) return -11;
    if (e > 0.37 && (wa < 0.875 || wd < 0.875)) return -12;
    if (e > 0.38 && qMin >= 80 && qAvg >= 88) return -15;
    if (n <= f + 1 && e > 0.345 && (wa + wd) / 2 < 0.92 && dr > 0.275) return -19;
  }
  if (n <= f && !level5) {
    if (Q < 0.625 || M < 5.0 || S > 0.085 || wd < p.failDistCorr) return -3;
    if (e < 0.24 && wd > 0.91 && M > 6.0 && F > 0.03) return 1;
    if (e < 0.28 && wd > 0.95 && wa > 0.95) return 1;
    if (e < 0.28 && M >= 6.5 && F > 0.033 && wd > 0.95) return 1;
    if (M < 7.25 || (S >= 0.04 && F <= 0.06) || wd < 0.95) return -33;
    if (e < 0.32 && (Q > 1.3 || dr < 0.06)) return 1;
    if (e >= 0.31 || F <= 0.07 || dr >= 0.22 || wa <= 0.95) return -333;
    return 1;
  }
  if (n < p.passMatches && E > p.avgFscoreFail &&
      ((Q < 1.6 && F < 0.04) || Q < 1.3 || M < 6.5 || wa < 0.7 || wd < 0.7 || level5))
    return -9;
  if (E > p.avgFscorePass && (n < 7 || (S > 0.13 && n < 12 && dr < 0.2) || wa < 0.94 || wd < 0.94)) return -8;
  if (S > p.maxSigAngle && n < p.passMatches && e > 0.375) return -8;
  if (M < p.totalFraction && (wa < p.extremePassCorr || wd < p.extremePassDistCorr)) return -7;
  if (n == f + 2) {
    if (e > 0.37 && F < 0.04) return -26;
    if (wa >= p.extremePassCorr && wd >= p.extremePassDistCorr && M > 6.0 && F > 0.025 && Q > 1.25 && e < 0.344)
      return 1;
    if (F > 0.08 && ((wa > 0.9 && wd > 0.9) || E < 0.25) && e < 0.28) return 1;
    if (F > 0.05 && e < 0.285 && M > 6.0 && wa > 0.85 && wd > 0.85) return 1;
    if (wa < 0.8 || wd < p.extremePassDistCorr || M < 7.4 || e >= 0.342 || F <= 0.023 || Q <= 1.5 || S >= 0.05)
      return -36;
    return 1;
  }
  if (n == f + 1) {
    if (e > 0.37 && F < 0.03) return -46;
    if (wa >= p.extremePassCorr && wd >= p.extremePassDistCorr && M >= 6.0 && F > 0.04 && e < 0.32 && Q > 1.25)
      return 1;
    if (dr < 0.14 && S < 0.07 && wd > 0.9 && wa > 0.9 && e <= 0.315) return 1;
    if (dr < 0.075 && S < 0.05 && wa >= 0.93 && wd >= 0.93 && M >= 7.0 && e < 0.345 && F > 0.023 && Q > 1.5) return 1;
    if (dr < 0.095 && S < 0.06 && wa >= 0.97 && wd >= 0.97 && M >= 7.0 && e < 0.345 && F > 0.023 && Q > 1.5) return 1;
    if (dr < 0.075 && S < 0.05 && std::fabs(wa) >= 0.85 && wd >= 0.93 && e < 0.345 && (qMin < 50 || qAvg < 65))
      return 1;
    if (dr >= 0.15 || S >= 0.075 || std::fabs(wa) < 0.93 || wd < 0.93 || e >= 0.3) return -56;
    if (qMin < 50 || qAvg < 65) return 1;
    return -56;
  }
  if (n == f) {
    if (E >= 0.31 || dr >= 0.15 || wa <= 0.95 || wd <= 0.95) return -13;
    if (M > 8.0) return 1;
    if (dr < 0.05) return 1;
    if (E >= 0.25) return -13;
    return 1;
  }
  // The accepted count, not n, is tested here against passMatches.
  if (acc >= p.passMatches) {
    if (wa > p.failCorr && wd > p.failDistCorr) return 1;
    if (wa <= p.passCorr) return -1;
    if (e <= 0.26) return 1;
    return -1;
  }
  if (M >= 8.3 && n >= 7 && e < 0.34 && (wa >= 0.9 || wd >= 0.9)) return 1;
  if (wa >= p.passCorr && wd > p.failDistCorr) {
    if (n >= p.passMinu) return 1;
    // Below passMinu pairs, the summed neighbour counts must reach passNeighs.
    return msum < p.passNeighs ? -34 : 1;
  }
  // Final fallback: reject on weak consistency, otherwise pass on pair count or neighbour sum.
  if (wa <= p.failCorr || wd < p.passDistCorr) return -5;
  if (n >= p.passMinu) return 1;
  if (msum < p.passNeighs) return -34;
  return 1;
}

}  // namespace capan
