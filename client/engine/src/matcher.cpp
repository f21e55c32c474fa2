#include "matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "geometry.h"
#include "matcher_state.h"
#include "pairs.h"

namespace clientengine {
namespace {

int Mod(int v, int m) { return ((v % m) + m) % m; }

struct Tolerances {
  int pairLength, pairAngle;    // pair matching and retention
  int shiftLength, shiftAngle;  // shift votes
};

Tolerances TolerancesOf(const EngineContext& c) {
  if (c.fixedGeometry) return {c.lengthTolerance - 1, c.angleTolerance - 1, c.lengthTolerance, c.angleTolerance};
  return {c.lengthTolerance, c.angleTolerance, c.lengthTolerance - 1, c.angleTolerance - 1};
}

// K normalised by the pair counts of both templates.
int64_t Normalise(int64_t k, const EngineContext& c, size_t pairsA, size_t pairsB) {
  const int64_t n = c.pairCountNorm;
  if (c.fixedGeometry) return 2 * n < int64_t(pairsA) ? k * n * 4 / int64_t(pairsA) : 2 * k;
  const int64_t first = 2 * n < int64_t(pairsA) ? k * n * 2 / int64_t(pairsA) : k;
  const int64_t second = n < int64_t(pairsB) ? k * n / int64_t(pairsB) : k;
  return first + second;
}

int64_t Scaled(int64_t v, int scale) { return (int64_t(scale) * v + 500) / 1000; }

// Sum over the first template's pairs of the best score among `entries`.
int64_t BestPerPairSum(const std::vector<MatchEntry>& entries, std::vector<int>& best, size_t pairsA) {
  best.assign(pairsA, 0);
  for (const MatchEntry& e : entries) best[e.a] = std::max(best[e.a], e.score);
  int64_t sum = 0;
  for (int b : best) sum += b;
  return sum;
}

// Pair-matching entries of first template A against B, with the rotation votes.
int64_t MatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c) {
  const Tolerances tol = TolerancesOf(c);
  const int L = tol.pairLength, T = tol.pairAngle;
  const Minutia* ma = A.set->minutiae;
  const Minutia* mb = B.set->minutiae;
  s.entries.clear();
  std::memset(s.rotation, 0, sizeof s.rotation);
  int64_t k = 0;
  for (int i = 0; i < kAngles; ++i)
    for (int ai = A.bucketStart[i]; ai < A.bucketStart[i + 1]; ++ai) {
      const int pa = A.bucketPairs[ai];
      const Pair& p = A.pairs[pa];
      int best = 0;
      for (int du = -T; du <= T; ++du) {
        const int u = Mod(i + du, kAngles);
        for (int bi = B.bucketStart[u]; bi < B.bucketStart[u + 1]; ++bi) {
          const int pb = B.bucketPairs[bi];
          const Pair& q = B.pairs[pb];
          if (q.distance > p.distance + L) break;
          if (q.distance < p.distance - L) continue;
          const int da2 = FoldDirection(p.secondAngle - q.secondAngle);
          if (da2 > T) continue;
          const int dd = std::abs(p.distance - q.distance), da1 = std::abs(du);
          int score;
          if (c.fixedGeometry) {
            score = (c.lengthTolerance + c.angleTolerance) * 600 / 1000 -
                    int(std::min<uint32_t>(255, [&] {
                      const uint32_t r = ISqrt(uint64_t(dd * dd + da1 * da1 + da2 * da2));
                      return r % 2 == 0 ? r + 1 : r;
                    }()));
          } else {
            score = (L - dd + 1) * 20 / (L + 1) + (T - da2 + 1) * 10 / (T + 1) + (T - da1 + 1) * 10 / (T + 1) - 10;
          }
          if (score < 1) continue;
          const Minutia &a1 = ma[p.p], &a2 = ma[p.q], &b1 = mb[q.p], &b2 = mb[q.q];
          if (c.useKinds && a1.kind && a2.kind && b1.kind && b2.kind && a1.kind == b1.kind && a2.kind == b2.kind)
            score = (score * c.sameKindBonus + 500) / 1000;
          if (c.useDeviation && a1.deviation != kNone && a2.deviation != kNone && b1.deviation != kNone &&
              b2.deviation != kNone) {
            const int t = c.deviationTolerance;
            score = std::max(0, t - std::abs(a1.deviation - b1.deviation)) *
                    std::max(0, t - std::abs(a2.deviation - b2.deviation)) * score / (t * t);
            if (score == 0) continue;
          }
          if (c.useRidgeMap && a1.ridge != kNone && a2.ridge != kNone && b1.ridge != kNone && b2.ridge != kNone) {
            const int z =
                std::max(0, std::abs(a1.ridge - b1.ridge) + std::abs(a2.ridge - b2.ridge) - c.ridgeMapOffset);
            score = score * std::max(0, c.ridgeMapSpan - z) / c.ridgeMapSpan;
            if (score == 0) continue;
          }
          score = std::min(score, 255);
          s.entries.push_back({pa, pb, score});
          s.rotation[Mod(a1.direction - b1.direction, kAngles)] += score;
          s.rotation[Mod(a2.direction - b2.direction, kAngles)] += score;
          best = std::max(best, score);
        }
      }
      k += best;
    }
  return k;
}

int EstimateRotation(const MatcherState& s, const EngineContext& c) {
  int sums[kAngles];
  for (int b = 0; b < kAngles; ++b) {
    sums[b] = 0;
    for (int k = -4; k <= 4; ++k) sums[b] += s.rotation[Mod(b + k, kAngles)];
  }
  int rho = 0;
  for (int b = 1; b < kAngles; ++b)
    if (s.rotationMask[b] && sums[b] > sums[rho]) rho = b;
  // A lone peak gives a plateau of 9 equal sums; take its middle.
  int last = rho;
  while (last + 1 < rho + kAngles && s.rotationMask[Mod(last + 1, kAngles)] &&
         sums[Mod(last + 1, kAngles)] == sums[rho])
    ++last;
  int first = rho;
  while (first - 1 > last - kAngles && s.rotationMask[Mod(first - 1, kAngles)] &&
         sums[Mod(first - 1, kAngles)] == sums[rho])
    --first;
  if (sums[rho] > 0) rho = Mod((first + last) / 2, kAngles);
  if (c.fixedGeometry) {
    const int half = sums[rho] / 2;
    int64_t weight = 0, moment = 0;
    for (int k = 0; k <= 20; ++k) {
      const int v = sums[Mod(rho - 10 + k, kAngles)];
      if (v > 20 && v > half) weight += v - half, moment += int64_t(v - half) * k;
    }
    if (weight > 0) rho = Mod(rho - 10 + int((moment + weight / 2) / weight), kAngles);
  }
  return rho;
}

// Shift of one axis from its vote histogram; clears the votes.
int EstimateShift(std::vector<int>& h, bool fixed) {
  int lo = kShiftBins, hi = -1;
  for (int b = 0; b < kShiftBins; ++b)
    if (h[b]) lo = std::min(lo, b), hi = b;
  if (hi < 0) return 0;
  const int from = fixed ? std::max(0, lo - 10) : lo, to = fixed ? std::min(kShiftBins - 1, hi + 9) : hi;
  const int before = fixed ? 5 : 5, after = fixed ? 4 : 5;
  int best = -1, bestSum = 0;
  for (int b = from; b <= to; ++b) {
    int sum = 0;
    for (int k = std::max(0, b - before); k <= std::min(kShiftBins - 1, b + after); ++k) sum += h[k];
    if (sum > bestSum) bestSum = sum, best = b;
  }
  // The window sums of a lone peak form a plateau 11 bins wide; its middle is the peak.
  if (best >= 0 && !fixed) {
    int last = best;
    for (int b = best + 1; b <= to; ++b) {
      int sum = 0;
      for (int k = std::max(0, b - before); k <= std::min(kShiftBins - 1, b + after); ++k) sum += h[k];
      if (sum != bestSum) break;
      last = b;
    }
    best = (best + last) / 2;
  }
  int shift = best < 0 ? 0 : best - kShiftOffset;
  if (fixed && best >= 0) {
    const int peak = h[best];
    int64_t weight = 0, moment = 0;
    for (int k = std::max(0, best - 10); k <= std::min(kShiftBins - 1, best + 9); ++k)
      if (3 * h[k] > 2 * peak) weight += h[k], moment += int64_t(h[k]) * (k - best);
    if (weight > 0) shift += int(std::lround(double(moment) / weight));
  }
  std::fill(h.begin() + lo, h.begin() + hi + 1, 0);
  return shift;
}

void SelectEntries(MatcherState& s, const EngineContext& c, size_t pairsA, size_t pairsB) {
  s.selected.clear();
  const std::vector<MatchEntry>& kept = s.kept;
  if (c.pairSelectionMode == 1) {
    for (size_t i = 0; i < kept.size();) {
      size_t best = i, j = i;
      for (; j < kept.size() && kept[j].a == kept[i].a; ++j)
        if (kept[j].score > kept[best].score) best = j;
      s.selected.push_back(kept[best]);
      i = j;
    }
    return;
  }
  if (c.pairSelectionMode != 2) {
    s.selected = kept;
    return;
  }
  // Groups of entries linked by a shared pair of either template.
  std::vector<std::vector<int>> byA(pairsA), byB(pairsB);
  for (int i = 0; i < int(kept.size()); ++i) byA[kept[i].a].push_back(i), byB[kept[i].b].push_back(i);
  std::vector<bool> grouped(kept.size(), false);
  std::vector<int> group;
  for (int start = 0; start < int(kept.size()); ++start) {
    if (grouped[start]) continue;
    group.assign(1, start);
    grouped[start] = true;
    for (size_t g = 0; g < group.size() && group.size() < 255; ++g) {
      const MatchEntry& e = kept[group[g]];
      for (const std::vector<int>* list : {&byA[e.a], &byB[e.b]})
        for (int other : *list)
          if (!grouped[other] && group.size() < 255) grouped[other] = true, group.push_back(other);
    }
    std::sort(group.begin(), group.end());
    if (group.size() <= 3) {
      int best = group[0];
      for (int i : group)
        if (kept[i].score > kept[best].score) best = i;
      s.selected.push_back(kept[best]);
      continue;
    }
    auto distinct = [&](bool sideA) {
      std::vector<int> keys;
      for (int i : group) {
        const int key = sideA ? kept[i].a : kept[i].b;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
      return keys;
    };
    const std::vector<int> keysA = distinct(true), keysB = distinct(false);
    const bool sideA = keysA.size() <= keysB.size();
    for (int key : sideA ? keysA : keysB) {
      int best = -1;
      for (int i : group)
        if ((sideA ? kept[i].a : kept[i].b) == key && (best < 0 || kept[i].score > kept[best].score)) best = i;
      s.selected.push_back(kept[best]);
    }
  }
}

void AddIndexPair(EngineMatchResult& r, int a, int b) {
  for (int i = 0; i < r.pairCount; ++i)
    if (r.indexA[i] == a && r.indexB[i] == b) return;
  if (r.pairCount >= 1024) return;
  r.indexA[r.pairCount] = uint16_t(a);
  r.indexB[r.pairCount++] = uint16_t(b);
}

// One comparison of the first template A (pairs built) with B (a slot whose
// feature set is moved onto A). Scores below `threshold` end it with 0.
int Compare(MatcherState& s, TemplateSlot& A, TemplateSlot& B, const EngineContext& c, int threshold,
            uint32_t recordSize) {
  EngineMatchResult& r = s.record;
  std::memset(&r, 0, sizeof r);
  r.size = recordSize;
  const bool full = recordSize == ENGINE_MATCH_RESULT_FULL;
  const Tolerances tol = TolerancesOf(c);
  const int maxLength = c.fixedGeometry ? A.longest : std::min(A.longest + c.lengthTolerance, c.maximumPairLength);
  BuildPairs(B, c.fixedGeometry ? PairRange{c.minimumPairLength + 1, maxLength - 1, false, c.secondPairCap, false}
                                : PairRange{c.minimumPairLength, maxLength, false, 0, false});
  int scoreScale = 1000, finalScale = 1000;
  if (c.featureDependentScaling) {
    const int k = c.useKinds && A.kinds && B.kinds, v = c.useDeviation && A.deviation && B.deviation,
              rm = c.useRidgeMap && A.ridge && B.ridge;
    const int g = c.useGrids && A.grid && B.grid, h = c.useHeaders && A.header && B.header;
    scoreScale = c.scoreScales[4 * k + 2 * v + rm];
    finalScale = c.finalScales[2 * g + h];
  }
  const size_t nA = A.pairs.size(), nB = B.pairs.size();

  const int64_t k = MatchPairs(s, A, B, c);
  if (Scaled(Normalise(k, c, nA, nB), scoreScale) < threshold) return 0;

  const int rho = EstimateRotation(s, c);
  RotateSlot(B, rho, c.useGrids || full);
  r.rotation = rho;

  const Minutia* ma = A.set->minutiae;
  s.kept.clear();
  for (const MatchEntry& e : s.entries) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    if (FoldOrientation(p.line - q.line) > tol.shiftAngle) continue;
    const Minutia* mb = B.set->minutiae;
    const int s1x = ma[p.p].x - mb[q.p].x, s1y = ma[p.p].y - mb[q.p].y;
    const int s2x = ma[p.q].x - mb[q.q].x, s2y = ma[p.q].y - mb[q.q].y;
    const bool agree = std::abs(s1x - s2x) <= tol.shiftLength && std::abs(s1y - s2y) <= tol.shiftLength;
    const bool small = std::max({std::abs(s1x), std::abs(s1y), std::abs(s2x), std::abs(s2y)}) < kShiftOffset;
    if (!c.fixedGeometry && !(agree && small)) continue;
    s.kept.push_back(e);
    const int bx = (s1x + s2x) / 2 + kShiftOffset, by = (s1y + s2y) / 2 + kShiftOffset;
    if (bx >= 0 && bx < kShiftBins && by >= 0 && by < kShiftBins) s.shiftX[bx] += e.score, s.shiftY[by] += e.score;
  }
  const bool shiftPasses =
      Scaled(Normalise(BestPerPairSum(s.kept, s.bestPerPair, nA), c, nA, nB), scoreScale) >= threshold;
  const int dx = EstimateShift(s.shiftX, c.fixedGeometry), dy = EstimateShift(s.shiftY, c.fixedGeometry);
  if (!shiftPasses) return 0;
  ShiftSlot(B, dx, dy);
  r.shiftX = dx, r.shiftY = dy;

  const Minutia* mb = B.set->minutiae;
  std::vector<MatchEntry> retained;
  for (const MatchEntry& e : s.kept) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    auto near = [&](int ia, int ib) {
      return std::abs(ma[ia].x - mb[ib].x) <= tol.pairLength && std::abs(ma[ia].y - mb[ib].y) <= tol.pairLength;
    };
    if (near(p.p, q.p) && near(p.q, q.q)) retained.push_back(e);
  }
  s.kept.swap(retained);
  SelectEntries(s, c, nA, nB);

  int64_t sum = 0;
  for (const MatchEntry& e : s.selected) sum += e.score;
  int64_t score = Scaled(Normalise(sum, c, nA, nB), scoreScale);
  const int similarity = (c.useGrids || full) ? GridSimilarity(*A.set, *B.set) : 1000;
  if (c.useGrids) score = score * similarity / 1000;
  const int headerDiff = std::abs(A.set->header - B.set->header);
  if (c.useHeaders) score = score * (headerDiff > 14 ? 255 - headerDiff : 255) / 255;
  score = Scaled(score, finalScale);
  if (score < threshold) return 0;

  for (const MatchEntry& e : s.selected) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    AddIndexPair(r, p.p, q.p);
    AddIndexPair(r, p.q, q.q);
    if (full && r.tableCount < 1000) {
      const Minutia &a1 = ma[p.p], &a2 = ma[p.q], &b1 = mb[q.p], &b2 = mb[q.q];
      EngineMatchPair& t = r.table[r.tableCount++];
      t = EngineMatchPair{uint16_t(p.p), uint16_t(p.q), uint16_t(q.p), uint16_t(q.q), uint8_t(e.score),
                          uint8_t(a1.kind == b1.kind), uint8_t(a2.kind == b2.kind),
                          uint8_t(std::abs(a1.deviation - b1.deviation)), uint8_t(std::abs(a2.deviation - b2.deviation)),
                          uint8_t(std::abs(a1.ridge - b1.ridge)), uint8_t(std::abs(a2.ridge - b2.ridge)), 0};
    }
  }
  if (full) r.orientationSimilarity = similarity, r.headerDifference = headerDiff;
  return int(std::min<int64_t>(score, INT32_MAX));
}

void SetRotationMask(MatcherState& s, int range) {
  for (int b = 0; b < kAngles; ++b) s.rotationMask[b] = b <= range || b >= kAngles - range;
}

// The first template's pairs: both directions, up to the maximum pair length.
void BuildFirstPairs(TemplateSlot& slot, const EngineContext& c) {
  BuildPairs(slot, PairRange{c.minimumPairLength, c.maximumPairLength, true, c.fixedGeometry ? c.firstPairCap : 0,
                             true});
}

// One comparison, and the second pass the context asks for.
int CompareWithSecondPass(MatcherState& s, const EngineContext& c, int threshold, uint32_t recordSize) {
  TemplateSlot &A = s.slots[0], &B = s.slots[1], &third = s.slots[2];
  FeatureSet original = *B.set;
  const int first = Compare(s, A, B, c, threshold, recordSize);
  const bool again = c.secondPassMode == 1 ||
                     (c.secondPassMode == 2 && first >= c.secondPassLowerScore && first <= c.secondPassUpperScore);
  if (!again) return first;
  const EngineMatchResult kept = s.record;
  const FeatureSet moved = *B.set;
  *third.set = original;
  BuildFirstPairs(third, c);
  *B.set = *A.set;
  const int second = Compare(s, third, B, c, threshold, recordSize);
  s.record = kept;
  *B.set = moved;
  return (first + second) / 2;
}

}  // namespace

int EnsureMatcherState(EngineContext& c) {
  if (c.matcher) return 0;
  c.matcher = new (std::nothrow) MatcherState();
  if (!c.matcher) return ENGINE_E_NOMEMORY;
  for (TemplateSlot& slot : c.matcher->slots) slot.set->Clear();
  c.matcher->entries.reserve(2500);
  return 0;
}

void FreeMatcherState(EngineContext& c) {
  delete c.matcher;
  c.matcher = nullptr;
}

int VerifyTemplates(EngineContext& c, const uint8_t* a, int lengthA, const uint8_t* b, int lengthB,
                    EngineMatchResult* result) {
  MatcherState& s = *c.matcher;
  const uint32_t size = result ? result->size : uint32_t(ENGINE_MATCH_RESULT_SHORT);
  if (int decoded = UnpackTemplate(a, lengthA, *s.slots[0].set); decoded < 0) return decoded;
  SetRotationMask(s, c.verifyRotationRange);
  BuildFirstPairs(s.slots[0], c);
  auto second = std::make_unique<FeatureSet>();
  if (int decoded = UnpackTemplate(b, lengthB, *second); decoded < 0) return decoded;
  if (size != ENGINE_MATCH_RESULT_SHORT && size != ENGINE_MATCH_RESULT_PAIRS && size != ENGINE_MATCH_RESULT_FULL)
    return ENGINE_E_OUTOFRANGE;

  int best = -1;
  auto bestRecord = std::make_unique<EngineMatchResult>();
  const int scales[4] = {90, 100, 110, 120};
  const int steps = c.scaleSearch ? 16 : 1;
  for (int k = 0; k < steps; ++k) {
    *s.slots[1].set = *second;
    if (c.scaleSearch) {
      const int sx = scales[k / 4], sy = scales[k % 4];
      FeatureSet& fs = *s.slots[1].set;
      for (int i = 0; i < fs.minutiaCount; ++i) {
        Minutia& m = fs.minutiae[i];
        m.x = int(std::lround(m.x * sx / 100.0)), m.y = int(std::lround(m.y * sy / 100.0));
        if (m.direction < kAngles) {
          const double angle = m.direction * 1.5 * M_PI / 180.0;
          m.direction = uint8_t(Direction(int(std::lround(std::cos(angle) * sx)), int(std::lround(std::sin(angle) * sy))));
        }
      }
    }
    const int score = CompareWithSecondPass(s, c, c.verifyThreshold, size);
    if (score > best) best = score, *bestRecord = s.record;
  }
  bestRecord->score = best;
  bestRecord->size = size;
  if (result) std::memcpy(result, bestRecord.get(), size);
  if (c.returnRawScore) return best;
  return best >= c.verifyThreshold ? 0 : ENGINE_E_NOMATCH;
}

int AlignFeatureSets(EngineContext& c, const FeatureSet& first, const FeatureSet& second, FeatureSet& moved,
                     EngineMatchResult& record) {
  MatcherState& s = *c.matcher;
  *s.slots[0].set = first;
  SetRotationMask(s, c.mergeRotationRange);
  BuildFirstPairs(s.slots[0], c);
  *s.slots[1].set = second;
  const int score = CompareWithSecondPass(s, c, c.mergeMinimumScore, ENGINE_MATCH_RESULT_PAIRS);
  std::memcpy(&record, &s.record, ENGINE_MATCH_RESULT_PAIRS);
  record.score = score;
  moved = *s.slots[1].set;
  return score;
}

}  // namespace clientengine
