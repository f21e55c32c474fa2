#include "match/core.h"
#include "match/support.h"
#include "match/flags.h"
#include "match/per_thread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ridge::match {
namespace {

constexpr int kMaxOffset = 200;
constexpr double kMinCandidateShare = 0.2;
constexpr double kMinCoveredShare = 0.8;
constexpr int kMaxSeedValue = 300000;
constexpr int kPruneLineAngle = 46;
constexpr int kPruneBinAngle = 31;
constexpr int kMinChain = 4;
constexpr int kBinAngle[kBins] = {-30, -15, 0, 15, 30, 45};

// Directions -179..180, as BuildMinutiaList gives them.
bool Folded(const MinutiaList& list) {
  return std::all_of(list.begin(), list.end(), [](const ListMinutia& m) { return m.angle >= -179 && m.angle <= 180; });
}

// The four flag bytes of each 4-bit mask.
constexpr auto kFlagBytes = [] {
  std::array<uint32_t, 16> bytes{};
  for (uint32_t m = 0; m < 16; ++m)
    for (int c = 0; c < 4; ++c) bytes[m] |= (m >> c & 1u) << (8 * c);
  return bytes;
}();

// One list-1 minutia against every list-2 minutia (directions -179..180, so
// that |a - b| below 360 folds without a remainder): four at a time where SSE2
// is there.
int RowCandidates(const int* __restrict x2, const int* __restrict y2, const int* __restrict a2, int n, int x, int y,
                  int a, uint8_t* __restrict out) {
  int count = 0, j = 0;
#if defined(__SSE2__)
  const __m128i vx = _mm_set1_epi32(x), vy = _mm_set1_epi32(y), va = _mm_set1_epi32(a);
  const __m128i above = _mm_set1_epi32(kMaxOffset), below = _mm_set1_epi32(-kMaxOffset);
  const __m128i near = _mm_set1_epi32(kCandidateAngle), far = _mm_set1_epi32(360 - kCandidateAngle);
  for (; j + 4 <= n; j += 4) {
    const __m128i dx = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x2 + j)), vx);
    const __m128i dy = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y2 + j)), vy);
    __m128i d = _mm_sub_epi32(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + j)));
    const __m128i sign = _mm_srai_epi32(d, 31);
    d = _mm_sub_epi32(_mm_xor_si128(d, sign), sign);  // 0..359
    // Outside: an offset beyond the reach, or a direction difference folding above the candidate angle.
    __m128i out4 = _mm_or_si128(_mm_cmpgt_epi32(dx, above), _mm_cmplt_epi32(dx, below));
    out4 = _mm_or_si128(out4, _mm_or_si128(_mm_cmpgt_epi32(dy, above), _mm_cmplt_epi32(dy, below)));
    out4 = _mm_or_si128(out4, _mm_and_si128(_mm_cmpgt_epi32(d, near), _mm_cmplt_epi32(d, far)));
    const int mask = ~_mm_movemask_ps(_mm_castsi128_ps(out4)) & 0xF;
    std::memcpy(out + j, &kFlagBytes[mask], 4);
    count += (0x4332322132212110ull >> (mask * 4)) & 0xF;  // bits set in mask
  }
#endif
  for (; j < n; ++j) {
    const int dx = x2[j] - x, dy = y2[j] - y;
    int d = a - a2[j];
    d = d < 0 ? -d : d;
    d = d > 180 ? 360 - d : d;
    const bool near = (dx <= kMaxOffset) & (dx >= -kMaxOffset) & (dy <= kMaxOffset) & (dy >= -kMaxOffset) &
                      (d <= kCandidateAngle);
    out[j] = near;
    count += near;
  }
  return count;
}

// Pairs of minutiae near in place and direction.
void MarkCandidates(const MinutiaList& l1, const MinutiaList& l2, std::vector<uint8_t>& candidate, int& candidates,
                    int& covered) {
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  if (!Folded(l1) || !Folded(l2)) {
    for (int i = 0; i < nF; ++i) {
      bool any = false;
      for (int j = 0; j < nS; ++j)
        if (std::abs(l2[j].x - l1[i].x) <= kMaxOffset && std::abs(l2[j].y - l1[i].y) <= kMaxOffset &&
            Fold180(l1[i].angle - l2[j].angle) <= kCandidateAngle) {
          candidate[i * nS + j] = 1;
          ++candidates;
          any = true;
        }
      covered += any ? 1 : 0;
    }
    return;
  }
  struct Columns {
    std::vector<int> x, y, a;
  };
  Columns& c = PerThread<Columns>();
  c.x.resize(nS);
  c.y.resize(nS);
  c.a.resize(nS);
  for (int j = 0; j < nS; ++j) c.x[j] = l2[j].x, c.y[j] = l2[j].y, c.a[j] = l2[j].angle;
  for (int i = 0; i < nF; ++i) {
    const int row = RowCandidates(c.x.data(), c.y.data(), c.a.data(), nS, l1[i].x, l1[i].y, l1[i].angle,
                                  &candidate[i * nS]);
    candidates += row;
    covered += row > 0 ? 1 : 0;
  }
}

}  // namespace

int CoreMatch(const MinutiaList& l1, const MinutiaList& l2, const CoreOptions& o, CoreResult& out,
              const PairTableData* table1, const PairTableData* table2, const SupportGrid* grid2,
              const PassAgreements* pass) {
  out = {};
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  if (nF == 0 || nS == 0) return kCoreTooFew;
  std::vector<uint8_t> candidate(static_cast<size_t>(nF) * nS, 0);
  int candidates = 0, covered = 0;
  MarkCandidates(l1, l2, candidate, candidates, covered);
  if (candidates < static_cast<int>(kMinCandidateShare * nF * nS) ||
      covered < static_cast<int>(kMinCoveredShare * nF))
    return kCoreTooFew;

  // List 1's entries are read only for i < k (the others are mirrored from them).
  struct Tables {
    PairTableData first, second;
  };
  Tables& own = PerThread<Tables>();
  if (!table1) PairTable(l1, own.first, false);
  if (!table2) PairTable(l2, own.second);
  const PairTableData& t1 = table1 ? *table1 : own.first;
  const PairTableData& t2 = table2 ? *table2 : own.second;

  // Support of every candidate per rotation bin.
  struct SupportStore {
    std::vector<int> values;
  };
  std::vector<int>& support = PerThread<SupportStore>().values;
  // With no candidate left there is no seed: score 0.
  if (ComputeSupport(t1, nF, t2, nS, o, candidate, support, grid2, pass) == 0) return kCoreDone;

  // Seed: the strongest candidate and bin.
  int seedI = -1, seedJ = -1, seedBin = 0, seedValue = -1;
  ForEachSet(candidate.data(), static_cast<int>(candidate.size()), [&](int c) {
    for (int bin = 0; bin < kSupportBins; ++bin) {
      const int v = support[c * kBins + bin];
      if (v < kMaxSeedValue && v > seedValue) {
        seedValue = v;
        seedI = c / nS;
        seedJ = c % nS;
        seedBin = bin;
      }
    }
  });
  if (seedI < 0) return kCoreDone;

  // Candidates that agree with the seed.
  ForEachSet(candidate.data(), static_cast<int>(candidate.size()), [&](int c) {
    const int k = c / nS, l = c % nS;
    if (k == seedI && l == seedJ) return;
    bool keep = k != seedI && l != seedJ;
    if (keep) {
      TurnedEntries* turned = pass ? pass->turned : nullptr;
      const PairEntry a = turned && pass->turnedFirst ? turned->At(seedI, k)
                          : k > seedI ? t1[seedI * nF + k]
                                      : Mirrored(t1[k * nF + seedI], l1[k].angle, l1[seedI].angle);
      const PairEntry b = turned && !pass->turnedFirst ? turned->At(seedJ, l) : t2[seedJ * nS + l];
      const int d = AngleDiff(a.t, b.t);
      keep = std::abs(a.d - b.d) < kDistanceSlack && Fold180(a.r1 - b.r1) <= o.tolerance &&
             Fold180(a.r2 - b.r2) <= o.tolerance && std::abs(d) < kPruneLineAngle &&
             std::abs(d - kBinAngle[seedBin]) < kPruneBinAngle;
    }
    if (!keep) candidate[c] = 0;
  });

  // Chain from the seed, strongest free pair first (list order on ties).
  struct Remaining {
    int i, j, value;
  };
  std::vector<Remaining> remaining;
  ForEachSet(candidate.data(), static_cast<int>(candidate.size()), [&](int c) {
    if (support[c * kBins + seedBin] > 0) remaining.push_back({c / nS, c % nS, support[c * kBins + seedBin]});
  });
  std::vector<uint8_t> used1(nF, 0), used2(nS, 0);
  out.chain.push_back({l1[seedI], l2[seedJ], seedValue});
  used1[seedI] = used2[seedJ] = 1;
  while (static_cast<int>(out.chain.size()) < nF) {
    const Remaining* best = nullptr;
    for (const Remaining& r : remaining)
      if (!used1[r.i] && !used2[r.j] && (!best || r.value > best->value)) best = &r;
    if (!best) break;
    used1[best->i] = used2[best->j] = 1;
    out.chain.push_back({l1[best->i], l2[best->j], best->value});
  }
  const int chainLength = static_cast<int>(out.chain.size());
  if (chainLength < kMinChain) return kCoreDone;
  const ChainFit fit = EvaluateChain(out.chain, nF, nS, o);
  double score = FinalScore(nF, nS, fit.kept, fit.support, fit.error, o);
  if (!o.coarse && fit.kept * 10 <= 8 * chainLength) score = score * fit.kept / chainLength;
  out.score = score;
  return kCoreDone;
}

}  // namespace ridge::match
