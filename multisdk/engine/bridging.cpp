// Facing endings: two ridge ends that point at each other across a short,
// empty gap are one ridge broken by noise, not two minutiae.
#include <algorithm>
#include <cstdlib>

#include "direction_tables.h"
#include "minutia_candidates.h"
#include "pipeline_stages.h"

namespace hollis {
namespace {

constexpr int kFacingGap = 125;       // smallest direction difference of a facing pair
constexpr int kOpposedGap = 188;      // difference of two ends that point straight at each other
constexpr int kAlignmentLimit = 106;  // summed misalignment of the two ends with their line

int Rounded(int numerator, int denominator) {
  // numerator / denominator rounded to the nearest, halves away from zero
  return numerator >= 0 ? (2 * numerator + denominator) / (2 * denominator)
                        : -((-2 * numerator + denominator) / (2 * denominator));
}

template <typename Visit>
void ForLine(int y0, int x0, int y1, int x1, bool ends, Visit visit) {
  const int dy = y1 - y0, dx = x1 - x0, n = std::max(std::abs(dy), std::abs(dx));
  for (int i = ends ? 0 : 1; i <= (ends ? n : n - 1); ++i)
    if (!visit(y0 + (n ? Rounded(i * dy, n) : 0), x0 + (n ? Rounded(i * dx, n) : 0))) return;
}

}  // namespace

bool LineIsClear(const Skeleton& s, int y0, int x0, int y1, int x1) {
  bool clear = true;
  ForLine(y0, x0, y1, x1, false, [&](int y, int x) { return clear = !s.Set(y, x); });
  return clear;
}

void FillLine(Skeleton& s, int y0, int x0, int y1, int x1) {
  ForLine(y0, x0, y1, x1, true, [&](int y, int x) {
    if (s.Inside(y, x)) {
      s.on[y * s.W + x] = 1;
      s.label[y * s.W + x] = kRidge;
    }
    return true;
  });
}

int FindPartner(const std::vector<MinutiaCandidate>& list, int self, int from, int excluded, const Skeleton& s) {
  const MinutiaCandidate& c = list[self];
  const int L = c.length, reach = 7 * L / 2;
  int best = -1;
  int64_t bestDistance = 0;
  for (int k = from; k < int(list.size()); ++k) {
    if (k == self || k == excluded) continue;
    const MinutiaCandidate& o = list[k];
    if (o.drop) continue;
    const int dy = o.y - c.y, dx = o.x - c.x;
    if (std::abs(dy) > reach || std::abs(dx) > reach) continue;
    const int64_t d2 = int64_t(dy) * dy + int64_t(dx) * dx;
    if (d2 > int64_t(reach) * reach || d2 > pp::kBridgeMaxSquared) continue;
    const int gap = DirectionGap(c.rough, o.rough);
    if (gap <= kFacingGap) continue;
    bool facing = d2 <= int64_t(L) * L;
    if (!facing && gap > kOpposedGap) {
      // Both ends must point along the line that joins them.
      const int line = Atan2Steps(dy, dx);
      const int e = DirectionGap(line, c.rough) + kStepsPerTurn / 2 - DirectionGap(line, o.rough);
      facing = e < kAlignmentLimit && int64_t(105 - e) * (105 - e) * L * L >= 225 * d2;
    }
    if (!facing || !LineIsClear(s, c.y, c.x, o.y, o.x)) continue;
    if (best < 0 || d2 <= bestDistance) {
      best = k;
      bestDistance = d2;
    }
  }
  return best;
}

void BridgeFacingEndings(std::vector<MinutiaCandidate>& list, Skeleton& s) {
  for (int a = 0; a < int(list.size()); ++a) {
    if (list[a].drop || !list[a].ending) continue;
    const int partner = FindPartner(list, a, a + 1, -1, s);
    if (partner < 0 || !list[partner].ending) continue;
    if (FindPartner(list, partner, 0, partner, s) != a) continue;
    FillLine(s, list[a].y, list[a].x, list[partner].y, list[partner].x);
    list[a].drop = true;
    list[partner].drop = true;
  }
}

}  // namespace hollis
