// Error rates of a matcher from its genuine and impostor scores (higher is more
// alike), as the Fingerprint Verification Competitions define them:
//   FMR(t)  = share of impostor comparisons with score >= t,
//   FNMR(t) = share of genuine comparisons with score <  t.
// Comparisons that failed (a print failed to extract, or the engine refused the
// pair) never match: they count against FNMR and never towards FMR.
// EER: with t1 the largest threshold where FNMR <= FMR and t2 the smallest where
// FNMR >= FMR, the interval [FNMR(t1), FMR(t1)] if FNMR(t1) + FMR(t1) <=
// FMR(t2) + FNMR(t2), else [FMR(t2), FNMR(t2)]; the EER is its middle.
// FMR100, FMR1000, FMRzero: the lowest FNMR where FMR <= 1%, <= 0.1%, = 0.
#pragma once

#include <cstddef>
#include <vector>

namespace fpeval {

struct Scores {
  std::vector<double> genuine;
  std::vector<double> impostor;
  size_t genuineFailed = 0;
  size_t impostorFailed = 0;
};

struct RatePoint {
  double threshold;  // accept when score >= threshold (+infinity: accept nothing)
  double fmr;
  double fnmr;
};

// FMR and FNMR at every distinct score and above the highest, by rising threshold.
std::vector<RatePoint> RateCurve(const Scores& scores);

// Genuine and impostor comparisons of one and the same score where FMR and
// FNMR cross: no threshold splits them, so the EER interval is only the rates
// on either side of the tie (accept all of them, or none) and its middle is no
// operating point. `present` when both counts are non-zero.
struct ScoreTie {
  bool present = false;
  double score = 0;
  size_t genuine = 0;
  size_t impostor = 0;
  RatePoint accepted{0, 0, 0};  // the threshold at the tied score
  RatePoint refused{0, 0, 0};   // the next threshold above it
};
ScoreTie TieAtEer(const Scores& scores);

// The figures every report of an evaluation gives (text, CSV, DET plot), all
// from this one computation.
struct ErrorRates {
  // No EER where a tie lies at the crossing: eer, eerLow and eerHigh are then
  // 0 and `tie` says what lies on either side of it.
  bool HasEer() const { return computed && !tie.present; }
  double eer = 0, eerLow = 0, eerHigh = 0;
  double fmr100 = 0, fmr1000 = 0, fmrZero = 0;
  ScoreTie tie;
  // Rates need at least one genuine and one impostor comparison (failed ones
  // count): without either kind nothing is computed and every figure is 0.
  bool computed = false;
};

ErrorRates ComputeRates(const Scores& scores);

// The value at rank ceil(q * n) of the sorted values (q = 0.5: the median); 0 when empty.
double Quantile(std::vector<double> values, double q);

}  // namespace fpeval
