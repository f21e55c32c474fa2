#include "matcher_steps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geometry.h"
#include "reciprocal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace clientengine {

namespace {

// Scores one candidate entry (pair pa of A against pair pb of B, their
// relative angles da1 and da2 apart) and adds it with its rotation votes.
// Returns its score (0: not added), or -1 when the entries are full.
// Also holds what both searches read of B's bucket order.
struct EntryMaker {
  MatcherState& s;
  const EngineContext& c;
  const Minutia* ma;
  const Minutia* mb;
  int L, T;
  const int16_t* distances;
  const int16_t* seconds;

  // The score's parts for a distance difference of 0..L and an angle
  // difference of 0..T (the only ones a candidate can have), without a
  // division per candidate.
  const int* lengthScore;
  const int* angleScore;
  // The divisors of the deviation and ridge factors, as multiplies where they can be.
  int deviationDivisor, ridgeDivisor;
  Reciprocal deviationReciprocal, ridgeReciprocal;

  EntryMaker(MatcherState& state, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& context)
      : s(state), c(context), ma(A.set->minutiae), mb(B.set->minutiae), L(TolerancesOf(context).pairLength),
        T(TolerancesOf(context).pairAngle), distances(B.bucketDistance.data()), seconds(B.bucketSecond.data()) {
    s.lengthScore.resize(size_t(std::max(L + 1, 0)));
    s.angleScore.resize(size_t(std::max(T + 1, 0)));
    for (int dd = 0; dd <= L; ++dd) s.lengthScore[size_t(dd)] = (L - dd + 1) * 20 / (L + 1);
    for (int da = 0; da <= T; ++da) s.angleScore[size_t(da)] = (T - da + 1) * 10 / (T + 1);
    lengthScore = s.lengthScore.data(), angleScore = s.angleScore.data();
    deviationDivisor = c.deviationTolerance * c.deviationTolerance, ridgeDivisor = c.ridgeMapSpan;
    if (deviationDivisor >= 2) deviationReciprocal = Reciprocal::Of(uint32_t(deviationDivisor));
    if (ridgeDivisor >= 2) ridgeReciprocal = Reciprocal::Of(uint32_t(ridgeDivisor));
  }

  // n / divisor for n >= 0.
  static int Divide(int n, int divisor, const Reciprocal& r) {
    return divisor >= 2 ? int(r.Divide(uint32_t(n))) : n / divisor;
  }

  // Directions 0..255 (255: none) apart, modulo kAngles without a division.
  static int Turn(int from, int to) {
    int d = from - to;
    d += d < 0 ? kAngles : 0;
    d += d < 0 ? kAngles : 0;
    return d >= kAngles ? d - kAngles : d;
  }

  int Add(int pa, const Pair& p, int pb, const Pair& q, int da1, int da2) const {
    const int dd = std::abs(p.distance - q.distance);
    int score;
    if (c.fixedGeometry) {
      score = (c.lengthTolerance + c.angleTolerance) * 600 / 1000 -
              int(std::min<uint32_t>(255, [&] {
                const uint32_t r = ISqrt(uint64_t(dd * dd + da1 * da1 + da2 * da2));
                return r % 2 == 0 ? r + 1 : r;
              }()));
    } else {
      score = lengthScore[dd] + angleScore[da2] + angleScore[da1] - 10;
    }
    if (score < 1) return 0;
    const Minutia &a1 = ma[p.p], &a2 = ma[p.q], &b1 = mb[q.p], &b2 = mb[q.q];
    if (c.useKinds && a1.kind && a2.kind && b1.kind && b2.kind && a1.kind == b1.kind && a2.kind == b2.kind)
      score = (score * c.sameKindBonus + 500) / 1000;
    if (c.useDeviation && a1.deviation != kNone && a2.deviation != kNone && b1.deviation != kNone &&
        b2.deviation != kNone) {
      const int t = c.deviationTolerance;
      score = Divide(std::max(0, t - std::abs(a1.deviation - b1.deviation)) *
                         std::max(0, t - std::abs(a2.deviation - b2.deviation)) * score,
                     deviationDivisor, deviationReciprocal);
      if (score == 0) return 0;
    }
    if (c.useRidgeMap && a1.ridge != kNone && a2.ridge != kNone && b1.ridge != kNone && b2.ridge != kNone) {
      const int z = std::max(0, std::abs(a1.ridge - b1.ridge) + std::abs(a2.ridge - b2.ridge) - c.ridgeMapOffset);
      score = Divide(score * std::max(0, c.ridgeMapSpan - z), ridgeDivisor, ridgeReciprocal);
      if (score == 0) return 0;
    }
    score = std::min(score, 255);
    if (s.entries.size() >= kMaxMatchEntries) return -1;
    s.entries.push_back({pa, pb, score});
    s.rotation[Turn(a1.direction, b1.direction)] += score;
    s.rotation[Turn(a2.direction, b2.direction)] += score;
    return score;
  }
};

// Both angles are 0..239: their difference folds without a division.
inline int FoldAngleDifference(int a, int b) {
  int turn = a - b;
  turn += turn < 0 ? kAngles : 0;
  return turn > kAngles / 2 ? kAngles - turn : turn;
}

// For each of A's pairs in bucket order, B's pairs of the buckets within the
// angle tolerance, bucket by bucket and in distance order within each.
int64_t PlainMatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c) {
  const EntryMaker maker(s, A, B, c);
  const int L = maker.L, T = maker.T;
  const int16_t *distances = maker.distances, *seconds = maker.seconds;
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
      const int pa = ai;
      const Pair& p = A.pairs[size_t(pa)];
      int best = 0;
      const int shortest = p.distance - L, longest = p.distance + L;
      for (int du = -T; du <= T; ++du) {
        const auto [start, end] = ranges[size_t(du + T)];
        for (int bi = start; bi < end; ++bi) {
          if (++visits > kMaxPairVisits) return -1;
          const int distance = distances[bi];
          if (distance > longest) break;
          if (distance < shortest) continue;
          const int da2 = FoldAngleDifference(p.secondAngle, seconds[bi]);
          if (da2 > T) continue;
          const int score = maker.Add(pa, p, bi, B.pairs[size_t(bi)], std::abs(du), da2);
          if (score < 0) return -1;
          best = std::max(best, score);
        }
      }
      k += best;
    }
  }
  return k;
}

// The most B entries the plain search would visit: every B pair of the
// buckets within the tolerance, for every A pair.
// B's entries of the buckets within T of bucket i (0 <= T < kAngles / 2) in
// bucket order: one run [runs[0][0], runs[0][1]), and a second where they
// wrap around bucket 0.
void BucketRuns(const TemplateSlot& B, int i, int T, int (&runs)[2][2]) {
  const int lo = i - T, hi = i + T + 1, total = B.bucketStart[kAngles];
  if (lo < 0) runs[0][0] = B.bucketStart[lo + kAngles], runs[0][1] = total, runs[1][0] = 0, runs[1][1] = B.bucketStart[hi];
  else if (hi > kAngles) runs[0][0] = B.bucketStart[lo], runs[0][1] = total, runs[1][0] = 0, runs[1][1] = B.bucketStart[hi - kAngles];
  else runs[0][0] = B.bucketStart[lo], runs[0][1] = B.bucketStart[hi], runs[1][0] = runs[1][1] = 0;
}

int64_t VisitBound(const TemplateSlot& A, const TemplateSlot& B, int T) {
  int64_t bound = 0;
  int runs[2][2];
  for (int i = 0; i < kAngles; ++i) {
    const int pairs = A.bucketStart[i + 1] - A.bucketStart[i];
    if (pairs == 0) continue;
    BucketRuns(B, i, T, runs);
    bound += int64_t(pairs) * (runs[0][1] - runs[0][0] + runs[1][1] - runs[1][0]);
  }
  return bound;
}

// The same entries in the same order, found with vector code: the buckets
// within the tolerance of A's bucket i are one run of B's bucket order (two
// where they wrap around 0), read front to back. Within a bucket the plain
// search stops at the first pair too long; every pair after it is as long,
// so testing each against both distance bounds keeps the same ones. Ops
// tests a vector of entries from `bi` on and gives a bit per entry that
// passes both distance bounds and the second angle tolerance.
template <typename Ops>
int64_t VectorMatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c) {
  const EntryMaker maker(s, A, B, c);
  const int L = maker.L, T = maker.T;
  const int16_t *distances = maker.distances, *seconds = maker.seconds;
  const Pair* bPairs = B.pairs.data();
  int64_t k = 0;
  int runs[2][2];
  for (int i = 0; i < kAngles; ++i) {
    if (A.bucketStart[i] == A.bucketStart[i + 1]) continue;
    BucketRuns(B, i, T, runs);
    for (int ai = A.bucketStart[i]; ai < A.bucketStart[i + 1]; ++ai) {
      const int pa = ai;
      const Pair& p = A.pairs[size_t(pa)];
      const int distance = p.distance, second = p.secondAngle;  // A's own lists hold the same: read one stream
      const typename Ops::Query query = Ops::Prepare(distance - L, distance + L, second, T);
      int best = 0;
      for (const auto& run : runs)
        for (int bi = run[0]; bi < run[1]; bi += Ops::kLanes) {
          uint32_t hits = Ops::Test(query, distances + bi, seconds + bi);
          if (run[1] - bi < Ops::kLanes) hits &= (uint32_t(1) << (run[1] - bi)) - 1;
          for (; hits; hits &= hits - 1) {
            const int b = bi + std::countr_zero(hits);
            const int pb = b;
            const Pair& q = bPairs[pb];
            int du = q.firstAngle - i;
            du += du > kAngles / 2 ? -kAngles : du < -kAngles / 2 ? kAngles : 0;
            const int score = maker.Add(pa, p, pb, q, std::abs(du), FoldAngleDifference(second, seconds[b]));
            if (score < 0) return -1;
            best = std::max(best, score);
          }
        }
      k += best;
    }
  }
  return k;
}

#if defined(__SSE2__)
struct Sse2Ops {
  static constexpr int kLanes = 8;
  struct Query {
    __m128i below, above, second, within;
  };
  static Query Prepare(int shortest, int longest, int second, int T) {
    return {_mm_set1_epi16(int16_t(shortest - 1)), _mm_set1_epi16(int16_t(longest + 1)), _mm_set1_epi16(int16_t(second)),
            _mm_set1_epi16(int16_t(T + 1))};
  }
  static uint32_t Test(const Query& q, const int16_t* distance, const int16_t* second) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(distance));
    const __m128i diff = _mm_sub_epi16(q.second, _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)));
    const __m128i turn = _mm_max_epi16(diff, _mm_sub_epi16(_mm_setzero_si128(), diff));
    const __m128i fold = _mm_min_epi16(turn, _mm_sub_epi16(_mm_set1_epi16(kAngles), turn));
    const __m128i pass = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(d, q.below), _mm_cmplt_epi16(d, q.above)),
                                       _mm_cmplt_epi16(fold, q.within));
    // One bit per 16-bit lane.
    return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(pass, _mm_setzero_si128())));
  }
};
#endif

#if defined(__x86_64__) || defined(__i386__)
#define CLIENTENGINE_AVX2 __attribute__((target("avx2")))
struct Avx2Ops {
  static constexpr int kLanes = 16;
  struct Query {
    __m256i below, above, second, within;
  };
  CLIENTENGINE_AVX2 static Query Prepare(int shortest, int longest, int second, int T) {
    return {_mm256_set1_epi16(int16_t(shortest - 1)), _mm256_set1_epi16(int16_t(longest + 1)),
            _mm256_set1_epi16(int16_t(second)), _mm256_set1_epi16(int16_t(T + 1))};
  }
  CLIENTENGINE_AVX2 static uint32_t Test(const Query& q, const int16_t* distance, const int16_t* second) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(distance));
    const __m256i diff = _mm256_sub_epi16(q.second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)));
    const __m256i turn = _mm256_abs_epi16(diff);
    const __m256i fold = _mm256_min_epi16(turn, _mm256_sub_epi16(_mm256_set1_epi16(kAngles), turn));
    const __m256i pass = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi16(d, q.below), _mm256_cmpgt_epi16(q.above, d)),
                                          _mm256_cmpgt_epi16(q.within, fold));
    // One bit per 16-bit lane: packing works within each half, giving the
    // low half's bits in 0..7 and the high half's in 16..23.
    const uint32_t bits = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(pass, _mm256_setzero_si256())));
    return (bits & 0xFFu) | (bits >> 8 & 0xFF00u);
  }
};

__attribute__((flatten)) CLIENTENGINE_AVX2 int64_t MatchPairsAvx2(MatcherState& s, const TemplateSlot& A,
                                                                   const TemplateSlot& B, const EngineContext& c) {
  return VectorMatchPairs<Avx2Ops>(s, A, B, c);
}
#endif

}  // namespace

bool PairSearchSupports(PairSearch code) {
  switch (code) {
    case PairSearch::kPlain: return true;
#if defined(__SSE2__)
    case PairSearch::kSse2: return true;
#endif
#if defined(__x86_64__) || defined(__i386__)
    case PairSearch::kAvx2: {
      static const bool avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
#endif
    default: return false;
  }
}

int64_t MatchPairsWith(PairSearch code, MatcherState& s, const TemplateSlot& A, const TemplateSlot& B,
                       const EngineContext& c) {
  s.entries.clear();
  std::memset(s.rotation, 0, sizeof s.rotation);
  const int T = TolerancesOf(c).pairAngle;
  // The vector search covers each bucket once and counts no visits: where the
  // tolerance spans every bucket, or the plain search could reach its visit
  // bound, the plain search runs. Visiting each B pair at most once per A
  // pair, it never visits more than their product.
  const int64_t most = int64_t(A.pairs.size()) * int64_t(B.pairs.size());
  if (code != PairSearch::kPlain &&
      (T < 0 || 2 * T + 1 > kAngles || (most > kMaxPairVisits && VisitBound(A, B, T) > kMaxPairVisits)))
    code = PairSearch::kPlain;
  switch (code) {
#if defined(__SSE2__)
    case PairSearch::kSse2: return VectorMatchPairs<Sse2Ops>(s, A, B, c);
#endif
#if defined(__x86_64__) || defined(__i386__)
    case PairSearch::kAvx2: return MatchPairsAvx2(s, A, B, c);
#endif
    default: return PlainMatchPairs(s, A, B, c);
  }
}

int64_t MatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c) {
  static const PairSearch fastest = PairSearchSupports(PairSearch::kAvx2)   ? PairSearch::kAvx2
                                    : PairSearchSupports(PairSearch::kSse2) ? PairSearch::kSse2
                                                                            : PairSearch::kPlain;
  return MatchPairsWith(fastest, s, A, B, c);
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
  // Groups of entries linked by a shared pair of either template. The entries
  // of each pair, in order: those of A's pair a at links[linkStart[a]..linkStart[a + 1]),
  // those of B's pair b after all of A's, at pairsA + 1 + b in linkStart.
  std::vector<int>& start = s.linkStart;
  std::vector<int>& links = s.links;
  start.assign(pairsA + pairsB + 2, 0);
  const size_t offsetB = pairsA + 1;
  for (const MatchEntry& e : kept) ++start[size_t(e.a) + 1], ++start[offsetB + size_t(e.b) + 1];
  for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  links.resize(2 * kept.size());
  std::vector<int>& fill = s.linkFill;
  fill.assign(start.begin(), start.end());
  for (int i = 0; i < int(kept.size()); ++i)
    links[size_t(fill[size_t(kept[i].a)]++)] = i, links[size_t(fill[offsetB + size_t(kept[i].b)]++)] = i;
  std::vector<uint8_t>& grouped = s.grouped;
  grouped.assign(kept.size(), 0);
  std::vector<int>& group = s.group;
  for (int first = 0; first < int(kept.size()); ++first) {
    if (grouped[first]) continue;
    group.assign(1, first);
    grouped[first] = 1;
    for (size_t g = 0; g < group.size() && group.size() < 255; ++g) {
      const MatchEntry& e = kept[group[g]];
      for (const size_t list : {size_t(e.a), offsetB + size_t(e.b)})
        for (int k = start[list]; k < start[list + 1]; ++k)
          if (const int other = links[size_t(k)]; !grouped[other] && group.size() < 255)
            grouped[other] = 1, group.push_back(other);
    }
    std::sort(group.begin(), group.end());
    if (group.size() <= 3) {
      int best = group[0];
      for (int i : group)
        if (kept[i].score > kept[best].score) best = i;
      s.selected.push_back(kept[best]);
      continue;
    }
    auto distinct = [&](bool sideA, std::vector<int>& keys) -> const std::vector<int>& {
      keys.clear();
      for (int i : group) {
        const int key = sideA ? kept[i].a : kept[i].b;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
      return keys;
    };
    const std::vector<int>&keysA = distinct(true, s.keysA), &keysB = distinct(false, s.keysB);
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
