#include "matcher_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geometry.h"

namespace clientengine {

// Pair-matching entries of first template A against B, with the rotation votes.
int64_t MatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c) {
  const Tolerances tol = TolerancesOf(c);
  const int L = tol.pairLength, T = tol.pairAngle;
  const Minutia* ma = A.set->minutiae;
  const Minutia* mb = B.set->minutiae;
  const int16_t* distances = B.bucketDistance.data();
  const int16_t* seconds = B.bucketSecond.data();
  s.entries.clear();
  std::memset(s.rotation, 0, sizeof s.rotation);
  int64_t k = 0, visits = 0;
  // The B buckets within the angle tolerance of A's bucket i, found once per bucket.
  std::vector<std::pair<int, int>>& ranges = s.bucketRanges;
  ranges.resize(size_t(2 * std::max(T, 0) + 1));
  for (int i = 0; i < kAngles; ++i) {
    if (A.bucketStart[i] == A.bucketStart[i + 1]) continue;
    for (int du = -T; du <= T; ++du) {
      int u = i + du;
      u = u >= 0 && u < kAngles ? u : Mod(u, kAngles);
      ranges[size_t(du + T)] = {B.bucketStart[u], B.bucketStart[u + 1]};
    }
    for (int ai = A.bucketStart[i]; ai < A.bucketStart[i + 1]; ++ai) {
      const int pa = A.bucketPairs[ai];
      const Pair& p = A.pairs[pa];
      int best = 0;
      const int shortest = p.distance - L, longest = p.distance + L;
      for (int du = -T; du <= T; ++du) {
        const auto [start, end] = ranges[size_t(du + T)];
        for (int bi = start; bi < end; ++bi) {
          if (++visits > kMaxPairVisits) return -1;
          const int distance = distances[bi];
          if (distance > longest) break;
          if (distance < shortest) continue;
          // Both angles are 0..239: their difference folds without a division.
          int turn = p.secondAngle - seconds[bi];
          turn += turn < 0 ? kAngles : 0;
          const int da2 = turn > kAngles / 2 ? kAngles - turn : turn;
          if (da2 > T) continue;
          const int pb = B.bucketPairs[bi];
          const Pair& q = B.pairs[pb];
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
          if (s.entries.size() >= kMaxMatchEntries) return -1;
          s.entries.push_back({pa, pb, score});
          s.rotation[Mod(a1.direction - b1.direction, kAngles)] += score;
          s.rotation[Mod(a2.direction - b2.direction, kAngles)] += score;
          best = std::max(best, score);
        }
      }
      k += best;
    }
  }
  return k;
}

int EstimateRotation(const MatcherState& s, const EngineContext& c) {
  // The votes with four bins of each end repeated beyond the other, so that
  // every window of nine lies in one piece.
  int round[kAngles + 8];
  std::copy(s.rotation + kAngles - 4, s.rotation + kAngles, round);
  std::copy(s.rotation, s.rotation + kAngles, round + 4);
  std::copy(s.rotation, s.rotation + 4, round + kAngles + 4);
  int sums[kAngles];
  for (int b = 0; b < kAngles; ++b) {
    int sum = 0;
    for (int k = 0; k < 9; ++k) sum += round[b + k];
    sums[b] = sum;
  }
  int rho = 0;
  for (int b = 1; b < kAngles; ++b)
    if (s.rotationMask[b] && sums[b] > sums[rho]) rho = b;
  // The first window of greatest sum holds the peak but need not be centred on
  // it (a lone peak with stray votes beside it gives several windows of about
  // the same sum): take the allowed bin of most votes within it, the first on ties.
  if (!c.fixedGeometry && sums[rho] > 0) {
    int peak = rho;
    for (int k = -4; k <= 4; ++k) {
      const int b = Mod(rho + k, kAngles);
      if (s.rotationMask[b] && s.rotation[b] > s.rotation[peak]) peak = b;
    }
    rho = peak;
  }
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

int EstimateShift(std::vector<int>& h, bool fixed) {
  int lo = kShiftBins, hi = -1;
  for (int b = 0; b < kShiftBins; ++b)
    if (h[b]) lo = std::min(lo, b), hi = b;
  return EstimateShift(h, fixed, lo, hi);
}

int EstimateShift(std::vector<int>& h, bool fixed, int lo, int hi) {
  // Votes may cancel out: the first and last bins that hold some.
  while (lo <= hi && h[lo] == 0) ++lo;
  while (hi >= lo && h[hi] == 0) --hi;
  if (hi < lo) return 0;
  const int from = fixed ? std::max(0, lo - 10) : lo, to = fixed ? std::min(kShiftBins - 1, hi + 9) : hi;
  const int before = 5, after = fixed ? 4 : 5;
  int best = -1, bestSum = 0;
  // The window sum of each bin, slid along from the first.
  int sum = 0;
  for (int k = std::max(0, from - before); k <= std::min(kShiftBins - 1, from + after); ++k) sum += h[k];
  for (int b = from; b <= to; ++b) {
    if (b > from) {
      if (b + after <= kShiftBins - 1) sum += h[b + after];
      if (b - 1 - before >= 0) sum -= h[b - 1 - before];
    }
    if (sum > bestSum) bestSum = sum, best = b;
  }
  // The peak within the first window of greatest sum, as for the rotation.
  if (best >= 0 && !fixed) {
    int peak = best;
    for (int k = std::max(0, best - before); k <= std::min(kShiftBins - 1, best + after); ++k)
      if (h[k] > h[peak]) peak = k;
    best = peak;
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

}  // namespace clientengine
