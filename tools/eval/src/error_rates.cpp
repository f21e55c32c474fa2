#include "fpeval/error_rates.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fpeval {

std::vector<RatePoint> RateCurve(const Scores& s) {
  const size_t genuineTotal = s.genuine.size() + s.genuineFailed;
  const size_t impostorTotal = s.impostor.size() + s.impostorFailed;
  if (genuineTotal == 0 || impostorTotal == 0) return {};
  std::vector<double> genuine = s.genuine, impostor = s.impostor, thresholds = s.genuine;
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
  thresholds.push_back(std::numeric_limits<double>::infinity());
  std::sort(thresholds.begin(), thresholds.end());
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());

  std::vector<RatePoint> curve;
  curve.reserve(thresholds.size());
  for (double t : thresholds) {
    const size_t impostorAccepted = impostor.end() - std::lower_bound(impostor.begin(), impostor.end(), t);
    const size_t genuineRejected = std::lower_bound(genuine.begin(), genuine.end(), t) - genuine.begin();
    curve.push_back({t, static_cast<double>(impostorAccepted) / impostorTotal,
                     static_cast<double>(genuineRejected + s.genuineFailed) / genuineTotal});
  }
  return curve;
}

namespace {

// t1: the last point with FNMR <= FMR (none when FNMR starts above FMR); t2:
// the first with FNMR >= FMR (the last point, accepting nothing, always qualifies).
void CrossingPoints(const std::vector<RatePoint>& curve, const RatePoint*& t1, const RatePoint*& t2) {
  t1 = t2 = nullptr;
  for (const RatePoint& p : curve) {
    if (p.fnmr <= p.fmr) t1 = &p;
    if (!t2 && p.fnmr >= p.fmr) t2 = &p;
  }
}

// The rates cross within one step of the threshold, from t1 to t2: a tie when
// both genuine and impostor comparisons have t1's score.
ScoreTie TieAt(const Scores& scores, const RatePoint* t1, const RatePoint* t2) {
  ScoreTie tie;
  if (!t1 || t2 != t1 + 1) return tie;
  tie.score = t1->threshold;
  tie.genuine = static_cast<size_t>(std::count(scores.genuine.begin(), scores.genuine.end(), tie.score));
  tie.impostor = static_cast<size_t>(std::count(scores.impostor.begin(), scores.impostor.end(), tie.score));
  tie.present = tie.genuine > 0 && tie.impostor > 0;
  tie.accepted = *t1;
  tie.refused = *t2;
  return tie;
}

}  // namespace

ErrorRates ComputeRates(const Scores& scores) {
  const std::vector<RatePoint> curve = RateCurve(scores);
  ErrorRates r;
  if (curve.empty()) return r;
  r.computed = true;
  const RatePoint* t1;
  const RatePoint* t2;
  CrossingPoints(curve, t1, t2);
  // With a tie at the crossing the interval would be the rates on one side of
  // it, and its middle a point below the curve that no threshold, nor any way
  // of breaking the tie, gives: no EER then.
  r.tie = TieAt(scores, t1, t2);
  if (r.HasEer()) {
    if (t1 && t1->fnmr + t1->fmr <= t2->fmr + t2->fnmr) {
      r.eerLow = t1->fnmr;
      r.eerHigh = t1->fmr;
    } else {
      r.eerLow = t2->fmr;
      r.eerHigh = t2->fnmr;
    }
    r.eer = (r.eerLow + r.eerHigh) / 2;
  }
  auto lowestFnmr = [&](double fmrLimit) {
    double best = 1;
    for (const RatePoint& p : curve)
      if (p.fmr <= fmrLimit) best = std::min(best, p.fnmr);
    return best;
  };
  r.fmr100 = lowestFnmr(0.01);
  r.fmr1000 = lowestFnmr(0.001);
  r.fmrZero = lowestFnmr(0);
  return r;
}

ScoreTie TieAtEer(const Scores& scores) {
  const std::vector<RatePoint> curve = RateCurve(scores);
  if (curve.empty()) return {};
  const RatePoint* t1;
  const RatePoint* t2;
  CrossingPoints(curve, t1, t2);
  return TieAt(scores, t1, t2);
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * values.size()));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace fpeval
