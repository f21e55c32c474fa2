// Similarity transforms fitted on subsets of the chain, and the score.
#include <cmath>

#include "match/core.h"

namespace ridge::match {
namespace {

// A pair counts as explained only when its mapped first point lies within squared distance 100 of
// its second point, that is, closer than 10 pixels.
constexpr double kExplainedError = 100;  // squared pixels
constexpr int kQualityStep = 135;
constexpr double kCoarseFactor = 1.1111111111111112;
constexpr double kCountGapFactor = 0.9;

// Rotation (as cosine and sine) and scale about the first list's centroid, which then moves onto
// the second list's centroid; degrees holds the same rotation for comparison with direction
// differences.
struct Similarity {
  double cosine, sine, scale;
  double cx1, cy1, cx2, cy2;
  double degrees;
};

// The rotation comes from atan2 of the summed cross and dot products of the centred points, and
// the scale from the ratio of summed radii. For example, first points (0,0),(2,0) and second
// points (0,0),(0,2) centre to (-1,0),(1,0) and (0,-1),(0,1), giving cross 2, dot 0, so 90 degrees
// and scale 1.
bool FitSimilarity(const std::vector<ChainPair>& chain, const int* subset, int size, Similarity& out) {
  double cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0;
  for (int s = 0; s < size; ++s) {
    const ChainPair& p = chain[subset[s]];
    cx1 += p.first.x, cy1 += p.first.y, cx2 += p.second.x, cy2 += p.second.y;
  }
  cx1 /= size, cy1 /= size, cx2 /= size, cy2 /= size;
  double cross = 0, dot = 0, r1 = 0, r2 = 0;
  for (int s = 0; s < size; ++s) {
    const ChainPair& p = chain[subset[s]];
    const double x1 = p.first.x - cx1, y1 = p.first.y - cy1, x2 = p.second.x - cx2, y2 = p.second.y - cy2;
    cross += x1 * y2 - y1 * x2;
    dot += x1 * x2 + y1 * y2;
    r1 += std::sqrt(x1 * x1 + y1 * y1);
    r2 += std::sqrt(x2 * x2 + y2 * y2);
  }
  // All points of the subset in one place: no transform.
  if (r1 == 0) return false;
  const double angle = std::atan2(cross, dot);
  out = {std::cos(angle), std::sin(angle), r2 / r1, cx1, cy1, cx2, cy2, angle * 180.0 / M_PI};
  return true;
}

// Brings a difference into -180..180; for example, 270 gives -90 and -190 gives 170.
int FoldSigned180(int d) {
  while (d > 180) d -= 360;
  while (d < -180) d += 360;
  return d;
}

// Fit of one subset: m, K and E with the penalties.
ChainFit Evaluate(const std::vector<ChainPair>& chain, const Similarity& t, int nF, int nS, const CoreOptions& o) {
  ChainFit fit;
  double sumPosition = 0, sumAngle = 0, sumQuality = 0;
  const ChainPair* firstKept = nullptr;
  // Every pair of the chain is tested against the transform, not only those of the fitted subset.
  for (const ChainPair& p : chain) {
    const double x1 = p.first.x - t.cx1, y1 = p.first.y - t.cy1;
    const double tx = t.scale * (t.cosine * x1 - t.sine * y1) + t.cx2;
    const double ty = t.scale * (t.sine * x1 + t.cosine * y1) + t.cy2;
    const double error = (tx - p.second.x) * (tx - p.second.x) + (ty - p.second.y) * (ty - p.second.y);
    if (error >= kExplainedError) continue;
    const double angleError = t.degrees - FoldSigned180(p.second.angle - p.first.angle);
    // The division comes first, so quality differences under 135 add nothing; a difference of 300
    // gives 2, then 18.
    const int qualityTerm = 9 * ((p.first.quality - p.second.quality) / kQualityStep);
    ++fit.kept;
    fit.support += p.value;
    sumPosition += error;
    sumAngle += angleError * angleError;
    sumQuality += static_cast<double>(qualityTerm) * qualityTerm;
    if (!firstKept) firstKept = &p;
  }
  // With fewer than three kept, the error stays at its default and EvaluateChain skips the fit.
  if (fit.kept < 3) return fit;
  const double m = fit.kept;
  fit.error = sumPosition / m;
  if (o.coarse) return fit;
  fit.error = sumQuality / m + (2 * sumPosition / m + 3 * sumAngle / m) * 0.2;
  const double e = fit.error;
  // Kept pairs over the mean list size; for example, 9 kept of lists of 20 and 30 gives 0.36 and
  // takes the first branch.
  const double q = m / ((nF + nS) * 0.5);
  // Squared offset between the two points of the first kept pair in chain order.
  const double dx = firstKept->first.x - firstKept->second.x, dy = firstKept->first.y - firstKept->second.y;
  const double s = dx * dx + dy * dy;
  double penalty = 0;
  if (q >= 0.36) {
    if (e > 60) penalty += 5000;
    else if (s > 3500 && e > 40) penalty += 1000;
  } else {
    if (q < 0.3 && s > 3000) penalty += 2000;
    if (s < 1000) penalty += e <= 30 ? 1000 : 6000;
    else if (s < 2000) penalty += q >= 0.32 ? (e <= 40 ? 2000 : 4000) : 6000;
    else penalty += e > 35 ? 2000 : 1000;
  }
  if (fit.kept == 11 && q < 0.4 && e > 20) penalty += 5000;
  fit.support = fit.support > penalty ? fit.support - penalty : 0;
  return fit;
}

}  // namespace

double FinalScore(int nF, int nS, int m, double k, double e, const CoreOptions& o) {
  if (m < 3) return 0;
  const double r1 = static_cast<double>(m) / nF, r2 = static_cast<double>(m) / nS;
  double w, f;
  if (o.coarse) {
    w = 1 / (std::sqrt(e) + 1);
    f = kCoarseFactor;
  } else {
    w = 5 / (e + 1);
    f = o.countGap ? kCountGapFactor : kCoarseFactor;
  }
  return k * r1 * r2 * r2 * w * 20 * f;
}

ChainFit EvaluateChain(const std::vector<ChainPair>& chain, int nF, int nS, const CoreOptions& o) {
  // Each row after the first leaves out one of pairs 5 down to 1, and pair 0 is in every row. A
  // chain of four fits pairs 0..3 once.
  static constexpr int kSubsets[5][5] = {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 5}, {0, 1, 2, 4, 5}, {0, 1, 3, 4, 5},
                                         {0, 2, 3, 4, 5}};
  const int c = static_cast<int>(chain.size());
  const int subsets = c <= 5 ? 1 : 5;
  const int size = c == 4 ? 4 : 5;
  ChainFit best;
  double bestScore = -1;
  // Ties keep the earlier subset; if no subset is kept, a default ChainFit is returned.
  for (int s = 0; s < subsets; ++s) {
    Similarity t;
    if (!FitSimilarity(chain, kSubsets[s], size, t)) continue;
    const ChainFit fit = Evaluate(chain, t, nF, nS, o);
    if (fit.kept < 3) continue;
    const double score = FinalScore(nF, nS, fit.kept, fit.support, fit.error, o);
    if (score > bestScore) {
      bestScore = score;
      best = fit;
    }
  }
  return best;
}

}  // namespace ridge::match
