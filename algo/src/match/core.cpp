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
#include <immintrin.h>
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

// One list-1 minutia against every list-2 minutia (directions -179..180, so
// that |a - b| below 360 folds without a remainder).
template <class T>
int RowCandidates(const T* __restrict x2, const T* __restrict y2, const T* __restrict a2, int n, int x, int y, int a,
                  uint8_t* __restrict out) {
  int count = 0;
  for (int j = 0; j < n; ++j) {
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

// Coordinates within this bound keep every offset of two minutiae in 16 bits.
constexpr int kSmallCoordinate = 16000;

// A list's coordinates and directions as 16-bit columns, and whether every
// direction lies in -179..180 (as BuildMinutiaList gives them) and every
// coordinate within the 16-bit bound, found in the same walk.
struct Columns16 {
  std::vector<int16_t> x, y, a;
  bool folded = false, small = false;
  void Fill(const MinutiaList& list) {
    const size_t n = list.size();
    x.resize(n);
    y.resize(n);
    a.resize(n);
    unsigned outside = 0, large = 0;
    for (size_t j = 0; j < n; ++j) {
      const ListMinutia& m = list[j];
      x[j] = static_cast<int16_t>(m.x), y[j] = static_cast<int16_t>(m.y), a[j] = static_cast<int16_t>(m.angle);
      outside |= static_cast<unsigned>(m.angle) + 179u > 359u;
      large |= (static_cast<unsigned>(m.x) + kSmallCoordinate > 2u * kSmallCoordinate) |
               (static_cast<unsigned>(m.y) + kSmallCoordinate > 2u * kSmallCoordinate);
    }
    folded = !outside;
    small = !large;
  }
};

#if defined(__SSE2__)

// RowCandidates eight list-2 minutiae at a time, for 16-bit columns of small coordinates.
int RowCandidates8(const int16_t* __restrict x2, const int16_t* __restrict y2, const int16_t* __restrict a2, int n,
                   int x, int y, int a, uint8_t* __restrict out) {
  const __m128i vx = _mm_set1_epi16(static_cast<int16_t>(x)), vy = _mm_set1_epi16(static_cast<int16_t>(y));
  const __m128i va = _mm_set1_epi16(static_cast<int16_t>(a));
  const __m128i above = _mm_set1_epi16(kMaxOffset), below = _mm_set1_epi16(-kMaxOffset);
  const __m128i near = _mm_set1_epi16(kCandidateAngle), far = _mm_set1_epi16(360 - kCandidateAngle);
  const __m128i one = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m128i dx = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x2 + j)), vx);
    const __m128i dy = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y2 + j)), vy);
    __m128i d = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + j)));
    d = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));  // 0..359
    // Outside: an offset beyond the reach, or a direction difference folding above the candidate angle.
    __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(dx, above), _mm_cmplt_epi16(dx, below));
    outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi16(dy, above), _mm_cmplt_epi16(dy, below)));
    outside = _mm_or_si128(outside, _mm_and_si128(_mm_cmpgt_epi16(d, near), _mm_cmplt_epi16(d, far)));
    const __m128i inside = _mm_andnot_si128(outside, one);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi16(inside, inside));
    sum = _mm_add_epi16(sum, inside);
  }
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 4));
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2));
  return (_mm_cvtsi128_si32(sum) & 0xFFFF) + RowCandidates(x2 + j, y2 + j, a2 + j, n - j, x, y, a, out + j);
}

// Sixteen marks (bytes of 1 or 0) from offsets and direction differences (0..359).
RIDGEMATCH_AVX2 inline __m128i CandidateMarks16(__m256i dx, __m256i dy, __m256i d) {
  const __m256i above = _mm256_set1_epi16(kMaxOffset), below = _mm256_set1_epi16(-kMaxOffset);
  const __m256i near = _mm256_set1_epi16(kCandidateAngle), far = _mm256_set1_epi16(360 - kCandidateAngle);
  __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(dx, above), _mm256_cmpgt_epi16(below, dx));
  outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_cmpgt_epi16(dy, above), _mm256_cmpgt_epi16(below, dy)));
  outside = _mm256_or_si256(outside, _mm256_and_si256(_mm256_cmpgt_epi16(d, near), _mm256_cmpgt_epi16(far, d)));
  const __m256i marks = _mm256_andnot_si256(outside, _mm256_set1_epi16(1));
  return _mm_packs_epi16(_mm256_castsi256_si128(marks), _mm256_extracti128_si256(marks, 1));
}

// Every row of list 1 against list 2 as RowCandidates8 does it, sixteen
// list-2 minutiae at a time, then eight, then one; rows counted from the
// stored marks.
RIDGEMATCH_AVX2 void MarkRows16(const int16_t* __restrict x1, const int16_t* __restrict y1,
                                const int16_t* __restrict a1, int nF, const int16_t* __restrict x2,
                                const int16_t* __restrict y2, const int16_t* __restrict a2, int nS,
                                uint8_t* __restrict candidate, int& candidates, int& covered) {
  for (int i = 0; i < nF; ++i) {
    const __m256i vx = _mm256_set1_epi16(x1[i]), vy = _mm256_set1_epi16(y1[i]), va = _mm256_set1_epi16(a1[i]);
    uint8_t* out = candidate + static_cast<size_t>(i) * nS;
    int row = 0, j = 0;
    for (; j + 16 <= nS; j += 16) {
      const __m256i dx = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x2 + j)), vx);
      const __m256i dy = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y2 + j)), vy);
      const __m256i d =
          _mm256_abs_epi16(_mm256_sub_epi16(va, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + j))));
      const __m128i marks = CandidateMarks16(dx, dy, d);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), marks);
      row += __builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(marks, _mm_set1_epi8(1))));
    }
    if (j + 8 <= nS) {
      // Eight in the low half; the high half's marks are not stored.
      const __m256i dx = _mm256_castsi128_si256(
          _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x2 + j)), _mm256_castsi256_si128(vx)));
      const __m256i dy = _mm256_castsi128_si256(
          _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y2 + j)), _mm256_castsi256_si128(vy)));
      const __m256i d = _mm256_castsi128_si256(_mm_abs_epi16(
          _mm_sub_epi16(_mm256_castsi256_si128(va), _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + j)))));
      const __m128i marks = CandidateMarks16(dx, dy, d);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), marks);
      row += __builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(marks, _mm_set1_epi8(1))) & 0xFF);
      j += 8;
    }
    row += RowCandidates(x2 + j, y2 + j, a2 + j, nS - j, x1[i], y1[i], a1[i], out + j);
    candidates += row;
    covered += row > 0 ? 1 : 0;
  }
}

// GCC takes the undefined sources of the AVX-512 intrinsics for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Marks as MarkRows16 takes them, with few mask operations: near in place
// where max(|dx|, |dy|) <= kMaxOffset (the small coordinates keep the 16-bit
// offsets exact), in direction where |d - 180| >= 180 - kCandidateAngle (d the
// direction difference, 0..359).
RIDGEMATCH_AVX512 inline __mmask32 Inside32(__mmask32 valid, __m512i dx, __m512i dy, __m512i d) {
  const __mmask32 near = _mm512_mask_cmple_epi16_mask(
      valid, _mm512_max_epi16(_mm512_abs_epi16(dx), _mm512_abs_epi16(dy)), _mm512_set1_epi16(kMaxOffset));
  return _mm512_mask_cmpge_epi16_mask(near, _mm512_abs_epi16(_mm512_sub_epi16(d, _mm512_set1_epi16(180))),
                                      _mm512_set1_epi16(180 - kCandidateAngle));
}
RIDGEMATCH_AVX512 inline __mmask16 Inside16(__mmask16 valid, __m256i dx, __m256i dy, __m256i d) {
  const __mmask16 near = _mm256_mask_cmple_epi16_mask(
      valid, _mm256_max_epi16(_mm256_abs_epi16(dx), _mm256_abs_epi16(dy)), _mm256_set1_epi16(kMaxOffset));
  return _mm256_mask_cmpge_epi16_mask(near, _mm256_abs_epi16(_mm256_sub_epi16(d, _mm256_set1_epi16(180))),
                                      _mm256_set1_epi16(180 - kCandidateAngle));
}

// MarkRows16 with AVX-512: 32 list-2 minutiae at a time, then sixteen, the
// last block under a mask (no reads or writes past the list, no scalar tail).
RIDGEMATCH_AVX512 void MarkRows32(const int16_t* __restrict x1, const int16_t* __restrict y1,
                                  const int16_t* __restrict a1, int nF, const int16_t* __restrict x2,
                                  const int16_t* __restrict y2, const int16_t* __restrict a2, int nS,
                                  uint8_t* __restrict candidate, int& candidates, int& covered) {
  const __m256i one = _mm256_set1_epi8(1);
  for (int i = 0; i < nF; ++i) {
    const __m512i vx = _mm512_set1_epi16(x1[i]), vy = _mm512_set1_epi16(y1[i]), va = _mm512_set1_epi16(a1[i]);
    uint8_t* out = candidate + static_cast<size_t>(i) * nS;
    int row = 0, j = 0;
    for (; j + 32 <= nS; j += 32) {
      const __mmask32 inside =
          Inside32(~__mmask32{0}, _mm512_sub_epi16(_mm512_loadu_si512(x2 + j), vx),
                   _mm512_sub_epi16(_mm512_loadu_si512(y2 + j), vy),
                   _mm512_abs_epi16(_mm512_sub_epi16(va, _mm512_loadu_si512(a2 + j))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_maskz_mov_epi8(inside, one));
      row += std::popcount(static_cast<unsigned>(inside));
    }
    const __m256i hx = _mm512_castsi512_si256(vx), hy = _mm512_castsi512_si256(vy), ha = _mm512_castsi512_si256(va);
    for (; j < nS; j += 16) {
      const __mmask16 valid = nS - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (nS - j)) - 1);
      const __mmask16 inside =
          Inside16(valid, _mm256_sub_epi16(_mm256_maskz_loadu_epi16(valid, x2 + j), hx),
                   _mm256_sub_epi16(_mm256_maskz_loadu_epi16(valid, y2 + j), hy),
                   _mm256_abs_epi16(_mm256_sub_epi16(ha, _mm256_maskz_loadu_epi16(valid, a2 + j))));
      _mm_mask_storeu_epi8(out + j, valid, _mm_maskz_mov_epi8(inside, _mm256_castsi256_si128(one)));
      row += std::popcount(static_cast<unsigned>(inside));
    }
    candidates += row;
    covered += row > 0 ? 1 : 0;
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

bool HasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512dq");
  return avx512;
#else
  return false;
#endif
}

void MarkCandidates(const MinutiaList& l1, const MinutiaList& l2, std::vector<uint8_t>& candidate, int& candidates,
                    int& covered, Path path) {
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  struct Columns {
    std::vector<int> x, y, a;
    Columns16 first, second;
  };
  Columns& c = PerThread<Columns>();
  c.first.Fill(l1);
  c.second.Fill(l2);
  if (!c.first.folded || !c.second.folded) {
    for (int i = 0; i < nF; ++i) {
      bool any = false;
      for (int j = 0; j < nS; ++j) {
        const bool near = std::abs(l2[j].x - l1[i].x) <= kMaxOffset && std::abs(l2[j].y - l1[i].y) <= kMaxOffset &&
                          Fold180(l1[i].angle - l2[j].angle) <= kCandidateAngle;
        candidate[i * nS + j] = near;
        candidates += near;
        any = any || near;
      }
      covered += any ? 1 : 0;
    }
    return;
  }
#if defined(__SSE2__)
  if (path != Path::kPlain && c.first.small && c.second.small) {
    const Columns16& c2 = c.second;
    if (TakesAvx512(path)) {
      MarkRows32(c.first.x.data(), c.first.y.data(), c.first.a.data(), nF, c2.x.data(), c2.y.data(), c2.a.data(), nS,
                 candidate.data(), candidates, covered);
      return;
    }
    if (TakesAvx2(path)) {
      MarkRows16(c.first.x.data(), c.first.y.data(), c.first.a.data(), nF, c2.x.data(), c2.y.data(), c2.a.data(), nS,
                 candidate.data(), candidates, covered);
      return;
    }
    for (int i = 0; i < nF; ++i) {
      const int row = RowCandidates8(c2.x.data(), c2.y.data(), c2.a.data(), nS, l1[i].x, l1[i].y, l1[i].angle,
                                     &candidate[i * nS]);
      candidates += row;
      covered += row > 0 ? 1 : 0;
    }
    return;
  }
#endif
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

void TakeChain(std::vector<ChainCandidate>& pairs, uint8_t* used1, uint8_t* used2, int room, Path path,
               std::vector<ChainCandidate>& taken) {
  taken.clear();
  if (path == Path::kPlain) {
    while (static_cast<int>(taken.size()) < room) {
      const ChainCandidate* best = nullptr;
      for (const ChainCandidate& r : pairs)
        if (!used1[r.i] && !used2[r.j] && (!best || r.value > best->value)) best = &r;
      if (!best) break;
      used1[best->i] = used2[best->j] = 1;
      taken.push_back(*best);
    }
    return;
  }
  // A pair passed over is never free again (the used minutiae only grow), so
  // one walk through the pairs ordered by strength, then list order, takes the
  // same pairs as a search for the strongest at each step.
  std::sort(pairs.begin(), pairs.end(), [](const ChainCandidate& a, const ChainCandidate& b) {
    return a.value != b.value ? a.value > b.value : a.i != b.i ? a.i < b.i : a.j < b.j;
  });
  for (const ChainCandidate& r : pairs) {
    if (static_cast<int>(taken.size()) >= room) break;
    if (used1[r.i] | used2[r.j]) continue;
    used1[r.i] = used2[r.j] = 1;
    taken.push_back(r);
  }
}

int CoreMatch(const MinutiaList& l1, const MinutiaList& l2, const CoreOptions& o, CoreResult& out,
              const PairTableData* table1, const PairTableData* table2, const SupportGrid* grid2,
              const PassAgreements* pass) {
  out.score = 0;
  out.chain.clear();
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  if (nF == 0 || nS == 0) return kCoreTooFew;
  // Buffers kept per thread between passes (one look-up of the thread's block).
  struct Scratch {
    PairTableData first, second;  // the lists' tables where not given
    std::vector<uint8_t> candidate, used1, used2;
    std::vector<int> support;
    std::vector<ChainCandidate> remaining, taken;
    std::vector<int> left;  // the candidates left after the support, in list order
  };
  Scratch& x = PerThread<Scratch>();
  std::vector<uint8_t>& candidate = x.candidate;
  candidate.resize(static_cast<size_t>(nF) * nS);  // every flag written
  int candidates = 0, covered = 0;
  MarkCandidates(l1, l2, candidate, candidates, covered, Path::kFast);
  if (candidates < static_cast<int>(kMinCandidateShare * nF * nS) ||
      covered < static_cast<int>(kMinCoveredShare * nF))
    return kCoreTooFew;

  // List 1's entries are read only for i < k (the others are mirrored from them).
  if (!table1) PairTable(l1, x.first, false);
  if (!table2) PairTable(l2, x.second);
  const PairTableData& t1 = table1 ? *table1 : x.first;
  const PairTableData& t2 = table2 ? *table2 : x.second;

  // Support of every candidate per rotation bin.
  std::vector<int>& support = x.support;
  // With no candidate left there is no seed: score 0.
  if (ComputeSupport(t1, nF, t2, nS, o, candidate, support, grid2, pass) == 0) return kCoreDone;

  // Seed: the strongest candidate and bin.
  int seedI = -1, seedJ = -1, seedBin = 0, seedValue = -1;
  std::vector<int>& left = x.left;
  left.clear();
  ForEachSet(candidate.data(), static_cast<int>(candidate.size()), [&](int c) {
    left.push_back(c);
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

  // Candidates that agree with the seed, and of those the ones with support in
  // the seed's bin, in list order, for the chain.
  std::vector<ChainCandidate>& remaining = x.remaining;
  remaining.clear();
  for (const int c : left) {
    const int k = c / nS, l = c % nS;
    bool keep = k == seedI && l == seedJ;
    if (!keep && k != seedI && l != seedJ) {
      const TurnedEntries* turned = pass ? pass->turned : nullptr;
      const PairEntry a = turned && pass->turnedFirst ? turned->At(seedI, k)
                          : k > seedI ? t1[seedI * nF + k]
                                      : Mirrored(t1[k * nF + seedI], l1[k].angle, l1[seedI].angle);
      const PairEntry b = turned && !pass->turnedFirst ? turned->At(seedJ, l) : t2[seedJ * nS + l];
      const int d = AngleDiff(a.t, b.t);
      keep = std::abs(a.d - b.d) < kDistanceSlack && Fold180(a.r1 - b.r1) <= o.tolerance &&
             Fold180(a.r2 - b.r2) <= o.tolerance && std::abs(d) < kPruneLineAngle &&
             std::abs(d - kBinAngle[seedBin]) < kPruneBinAngle;
    }
    if (!keep) continue;
    const int value = support[c * kBins + seedBin];
    if (value > 0) remaining.push_back({k, l, value});
  }
  // Chain from the seed, strongest free pair first (list order on ties).
  std::vector<uint8_t>&used1 = x.used1, &used2 = x.used2;
  used1.assign(nF, 0);
  used2.assign(nS, 0);
  out.chain.push_back({l1[seedI], l2[seedJ], seedValue});
  used1[seedI] = used2[seedJ] = 1;
  TakeChain(remaining, used1.data(), used2.data(), nF - 1, Path::kFast, x.taken);
  for (const ChainCandidate& r : x.taken) out.chain.push_back({l1[r.i], l2[r.j], r.value});
  const int chainLength = static_cast<int>(out.chain.size());
  if (chainLength < kMinChain) return kCoreDone;
  const ChainFit fit = EvaluateChain(out.chain, nF, nS, o);
  double score = FinalScore(nF, nS, fit.kept, fit.support, fit.error, o);
  if (!o.coarse && fit.kept * 10 <= 8 * chainLength) score = score * fit.kept / chainLength;
  out.score = score;
  return kCoreDone;
}

}  // namespace ridge::match
