// The support of candidate pairs from their agreements. Forms: the plain
// loop (partner by partner, the reference), the row loops (rows of many
// agreements) and the single walk (rows of few), both branch-free per
// agreement; SSE2 only moves their records and flags.
#include "match/support.h"

#include "match/flags.h"
#include "match/per_thread.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace ridge::match {
namespace {

constexpr int kMinSupporters = 3;
// Rows of more agreements than this on average take the row loops.
constexpr int kWalkMostPerRow = 8;
// Weight of each distance difference; the slack itself (no supporter) weighs 0.
constexpr int kDistanceWeight[kDistanceSlack + 1] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0, 0};

}  // namespace

bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o) {
  if (std::abs(a.d - b.d) >= kDistanceSlack) return false;
  const int e1 = AngleDiff(b.r1, a.r1), e2 = AngleDiff(b.r2, a.r2);
  if (std::abs(e1) > o.tolerance || std::abs(e2) > o.tolerance) return false;
  return o.coarse || std::abs(e1 - e2) <= o.tolerance;
}

namespace {

// Buffers of the row loops, kept per thread between calls.
struct RowScratch {
  // Plain loop: best distance per list-2 minutia and bin of the partner in hand.
  std::vector<int> best, supporters, touchedList, seenList;
  std::vector<uint8_t> touched, seen;
  // Fast walk: the pair words of the rows (by partner and list-2 minutia) with
  // their stamps and the last stamp given to a row, the sums per candidate (all
  // 0 between calls), and the candidates supported.
  std::vector<uint64_t> pairBest;
  std::vector<uint16_t> stamps;
  unsigned stamp = 0;
  std::vector<int> sums, supported;
  // Rows form: best distances per (partner, list-2 minutia) in bytes 0..5 of
  // one word, byte 7 set once the pair is listed; every word is fresh between rows.
  std::vector<uint64_t> rowBest;
  std::vector<int> listedPairs, rowSums;
  std::vector<uint8_t> listedJ;
};

// Rows in list-1 order, one partner's agreements after another; a partner's
// best distance per list-2 minutia and bin kept while its run lasts.
int SupportPlain(const Agreement* g, const Agreement* const end, int nF, int nS, uint8_t* const flags,
                 int* const records, RowScratch& x) {
  x.best.assign(static_cast<size_t>(nS) * kBins, kDistanceSlack);
  x.supporters.assign(static_cast<size_t>(nS) * kSupportBins, 0);
  x.touched.assign(nS, 0);
  x.seen.assign(nS, 0);
  x.touchedList.resize(nS);
  x.seenList.resize(nS);
  // Raw pointers held in registers: the byte-wide stores below could alias a vector's own.
  int* const best = x.best.data();
  int* const supporters = x.supporters.data();
  uint8_t* const touched = x.touched.data();
  uint8_t* const seen = x.seen.data();
  int* const touchedList = x.touchedList.data();
  int* const seenList = x.seenList.data();
  int left = 0;
  for (int i = 0; i < nF; ++i) {
    uint8_t* rowI = flags + i * nS;
    int seenCount = 0;
    while (g != end && g->row == i) {
      const int k = g->partner;
      const uint8_t* rowK = flags + k * nS;
      int touchedCount = 0;
      for (; g != end && g->row == i && g->partner == k; ++g) {
        if (!(rowI[g->j] & rowK[g->l])) continue;
        int* bj = best + g->j * kBins;
        if (g->distance < bj[g->primary]) bj[g->primary] = g->distance;
        if (g->distance < bj[g->secondary]) bj[g->secondary] = g->distance;
        if (!touched[g->j]) {
          touched[g->j] = 1;
          touchedList[touchedCount++] = g->j;
        }
      }
      // The best distance per list-2 minutia and bin of this partner becomes
      // support; a candidate's record starts at 0 when its row first supports it.
      for (int t = 0; t < touchedCount; ++t) {
        const int j = touchedList[t];
        int* bj = best + j * kBins;
        int* s = records + (i * nS + j) * kBins;
        if (!seen[j]) {
          seen[j] = 1;
          seenList[seenCount++] = j;
          std::fill_n(s, kBins, 0);
        }
        int* counts = supporters + j * kSupportBins;
        for (int bin = 0; bin < kSupportBins; ++bin) {
          counts[bin] += bj[bin] < kDistanceSlack;
          s[bin] += kDistanceWeight[bj[bin]];  // 0 for no supporter
          bj[bin] = kDistanceSlack;
        }
        bj[kBins - 1] = kDistanceSlack;
        touched[j] = 0;
      }
    }
    // Only candidates this row supported can have 3 supporters in a bin; the
    // row's others go. Their counts start the next row at 0.
    std::fill_n(rowI, nS, 0);
    for (int t = 0; t < seenCount; ++t) {
      const int j = seenList[t];
      int* counts = supporters + j * kSupportBins;
      bool enough = false;
      for (int bin = 0; bin < kSupportBins; ++bin) {
        enough = enough || counts[bin] >= kMinSupporters;
        counts[bin] = 0;
      }
      rowI[j] = enough;
      left += enough;
      seen[j] = 0;
    }
  }
  return left;
}

// Pair words: the best distance per bin of one (partner, list-2 minutia) in
// bytes 0..5, valid while the word's stamp is that of the row in hand (a word of
// another stamp reads as the slack in every bin).
constexpr uint64_t kFreshBins = 0x00000C0C0C0C0C0Cu;
constexpr unsigned kLastStamp = 0xFFFF;
static_assert(kDistanceSlack == 0x0C && kBins <= 8);
// A bin's support and its supporter count in one sum: the weight of the best
// distance below, one supporter from this bit up. A sum stays below it (at most
// 255 partners of weight 100 or less).
constexpr int kSupporterShift = 20;
constexpr int kWeightMask = (1 << kSupporterShift) - 1;
constexpr int kEnoughSum = kMinSupporters << kSupporterShift;
constexpr auto kWeightAndSupporter = [] {
  std::array<int, kDistanceSlack + 1> packed{};
  for (int d = 0; d < kDistanceSlack; ++d) packed[d] = kDistanceWeight[d] | 1 << kSupporterShift;
  return packed;
}();
constexpr int kSumStride = 8;  // ints per candidate's sums
// Candidate flags while the agreements are taken: bit 0 a candidate on entry,
// bit 1 supported by its row so far, bit 2 with 3 supporters in a bin so far
// (a candidate of a finished row stays one exactly when bit 2 is set).
constexpr unsigned kSupported = 2, kEnoughShift = 2;

// One agreement of the walk: the places of its candidate (i, j) and of its
// pair word (partner, j), the candidate's flags, and whether both its pairs
// are candidates (valid); one that is not changes nothing and is passed over.
struct WalkStep {
  size_t ij, kj;
  unsigned own, valid;
};
[[gnu::always_inline]] inline WalkStep TakeStep(const Agreement& a, size_t n2, const uint8_t* flags) {
  WalkStep w;
  const size_t i = a.row, k = a.partner;
  w.ij = i * n2 + a.j;
  w.kj = k * n2 + a.j;
  w.own = flags[w.ij];
  const unsigned other = flags[k * n2 + a.l];
  w.valid = w.own & (k < i ? other >> kEnoughShift : other) & 1u;
  return w;
}
// The pair word's stamp becomes the row's; whether it was another's.
[[gnu::always_inline]] inline bool Restamp(const Agreement& a, const WalkStep& w, uint16_t* stamps,
                                           unsigned firstStamp) {
  const uint16_t stamp = static_cast<uint16_t>(firstStamp + a.row);
  const bool stale = stamps[w.kj] != stamp;
  stamps[w.kj] = stamp;
  return stale;
}
// The flags of a valid step's candidate (enough: 3 supporters in a bin), it
// listed the first time its row supports it; returns the count listed.
[[gnu::always_inline]] inline size_t EndStep(const WalkStep& w, unsigned enough, uint8_t* flags, int* supported,
                                             size_t listed) {
  supported[listed] = static_cast<int>(w.ij);
  flags[w.ij] = static_cast<uint8_t>(w.own | kSupported | enough << kEnoughShift);
  return listed + ((w.own >> 1 & 1u) ^ 1u);
}

// The agreements of every row in one walk, without a branch per row (flags 1
// or 0 on entry): each agreement of two candidate pairs improves its pair word
// and moves the sums of (row, j) by the change of that pair's best distances;
// the others, mostly those whose earlier partner's row dropped the pair, are
// passed over by one branch (a row's agreements with earlier partners come
// first, mostly passed over, then its later partners', all taken). A
// row's flags keep bit 0 while it runs, so that its agreements see the
// candidates on entry; the flags of a row already finished are read at bit 2,
// which tells whether it stays a candidate, those of a later row at bit 0.
int SupportWalk(const Agreement* g, const Agreement* const end, int nF, int nS, uint8_t* const flags,
                int* const records, RowScratch& x) {
  const size_t pairs = static_cast<size_t>(nF) * nS;
  if (x.stamps.size() < pairs) {
    x.stamps.resize(pairs, 0);  // stamp 0 is never a row's
    x.pairBest.resize(pairs);
    x.sums.resize(pairs * kSumStride);
    x.supported.resize(pairs + 1);  // room for the one written past the last
  }
  if (x.stamp + static_cast<unsigned>(nF) > kLastStamp) {
    std::fill(x.stamps.begin(), x.stamps.end(), 0);
    x.stamp = 0;
  }
  const unsigned firstStamp = x.stamp + 1u;  // row i's: firstStamp + i
  x.stamp += static_cast<unsigned>(nF);
  uint16_t* const stamps = x.stamps.data();
  uint8_t* const best = reinterpret_cast<uint8_t*>(x.pairBest.data());
  int* const sums = x.sums.data();
  int* const supported = x.supported.data();
  // Where the fresh word goes when the real one must stay.
  alignas(16) uint8_t spareBest[8];
  const size_t n2 = static_cast<size_t>(nS);
  size_t listed = 0;
  for (; g != end; ++g) {
    const WalkStep w = TakeStep(*g, n2, flags);
    if (!w.valid) continue;
    const size_t p = g->primary, s = g->secondary;
    const unsigned distance = g->distance;
    // The pair's best distances.
    uint8_t* const b = best + w.kj * 8;
    std::memcpy(Restamp(*g, w, stamps, firstStamp) ? b : spareBest, &kFreshBins, 8);
    const unsigned oldP = b[p], newP = std::min(oldP, distance);
    b[p] = static_cast<uint8_t>(newP);
    const unsigned oldS = b[s], newS = std::min(oldS, distance);
    b[s] = static_cast<uint8_t>(newS);
    // The sums of (i, j) are 0 until its row first supports it; the last bin's are never read.
    int* const sum = sums + w.ij * kSumStride;
    const int sumP = sum[p] + kWeightAndSupporter[newP] - kWeightAndSupporter[oldP];
    sum[p] = sumP;
    const int sumS = sum[s] + kWeightAndSupporter[newS] - kWeightAndSupporter[oldS];
    sum[s] = sumS;
    const unsigned enough = (sumP >= kEnoughSum) | ((sumS >= kEnoughSum) & (s < kSupportBins));
    listed = EndStep(w, enough, flags, supported, listed);
  }
  // The supported candidates' records; their sums, the only ones the walk
  // changed, start again at 0.
  int left = 0, f = 0;
  const int n = static_cast<int>(pairs);
  for (size_t t = 0; t < listed; ++t) {
    int* const sum = sums + static_cast<size_t>(supported[t]) * kSumStride;
    int* const record = records + static_cast<size_t>(supported[t]) * kBins;
#if defined(__SSE2__)
    static_assert(kSupportBins == 5 && kBins == 6 && kSumStride == 8);
    __m128i* const at = reinterpret_cast<__m128i*>(sum);
    const __m128i low = _mm_and_si128(_mm_loadu_si128(at), _mm_set1_epi32(kWeightMask));
    const __m128i high = _mm_and_si128(_mm_loadu_si128(at + 1), _mm_setr_epi32(kWeightMask, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(record + 4), high);
    _mm_storeu_si128(at, _mm_setzero_si128());
    _mm_storeu_si128(at + 1, _mm_setzero_si128());
#else
    for (int bin = 0; bin < kSupportBins; ++bin) record[bin] = sum[bin] & kWeightMask;
    record[kBins - 1] = 0;
    std::fill_n(sum, kSumStride, 0);
#endif
  }
  // Every row is finished: the candidates left are those with bit 2.
#if defined(__SSE2__)
  __m128i count = _mm_setzero_si128();
  for (; f + 16 <= n; f += 16) {
    __m128i* const at = reinterpret_cast<__m128i*>(flags + f);
    const __m128i kept = _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(at), kEnoughShift), _mm_set1_epi8(1));
    _mm_storeu_si128(at, kept);
    count = _mm_add_epi64(count, _mm_sad_epu8(kept, _mm_setzero_si128()));
  }
  left += _mm_cvtsi128_si32(count) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(count, count));
#endif
  for (; f < n; ++f) {
    flags[f] = flags[f] >> kEnoughShift & 1u;
    left += flags[f];
  }
  return left;
}

// Every byte of a fresh pair word: the slack (no supporter) in the bins, not listed.
constexpr uint64_t kFreshPair = 0x000C0C0C0C0C0C0Cu;
static_assert(kDistanceSlack == 0x0C && kBins <= 7);

// The plain loop's outcome without a branch per agreement (for rows of many
// agreements, where the row loops' ends are foreseeable): the best distances
// kept per (partner, list-2 minutia) for the whole row, so that a row's
// agreements need not come partner by partner; an agreement of pairs that are
// no candidates updates nothing (its distance raised to the slack or above).
int SupportRows(const Agreement* g, const Agreement* const end, int nF, int nS, uint8_t* const flags,
                int* const records, RowScratch& x) {
  const size_t pairs = static_cast<size_t>(nF) * nS;
  if (x.rowBest.size() < pairs) x.rowBest.resize(pairs, kFreshPair);
  if (x.rowSums.size() < static_cast<size_t>(nS) * kSumStride)
    x.rowSums.resize(static_cast<size_t>(nS) * kSumStride, 0);
  // The lists take one entry past their last: each agreement writes its
  // entry whether or not it counts.
  x.listedPairs.resize(pairs + 1);
  x.listedJ.resize(pairs + 1);
  x.seen.resize(nS);  // all 0 between calls
  x.seenList.resize(nS + 1);
  uint8_t* const best = reinterpret_cast<uint8_t*>(x.rowBest.data());
  int* const sums = x.rowSums.data();
  int* const listedPairs = x.listedPairs.data();
  uint8_t* const listedJ = x.listedJ.data();
  uint8_t* const seen = x.seen.data();
  int* const seenList = x.seenList.data();
  int left = 0;
  for (int i = 0; i < nF; ++i) {
    uint8_t* const rowI = flags + i * nS;
    int listed = 0;
    for (; g != end && g->row == i; ++g) {
      const int pair = g->partner * nS + g->j;
      uint8_t* const b = best + pair * 8;
      const unsigned valid = (rowI[g->j] & flags[g->partner * nS + g->l]) != 0;
      const uint8_t d = static_cast<uint8_t>(g->distance | ((valid - 1) & kDistanceSlack));
      b[g->primary] = std::min(b[g->primary], d);
      b[g->secondary] = std::min(b[g->secondary], d);
      listedPairs[listed] = pair;
      listedJ[listed] = g->j;
      listed += valid & (b[7] ^ 1u);
      b[7] |= valid;
    }
    // Each listed pair's best distances become support of (i, j).
    int seenCount = 0;
    for (int t = 0; t < listed; ++t) {
      uint8_t* const b = best + listedPairs[t] * 8;
      const int j = listedJ[t];
      int* const sum = sums + j * kSumStride;
      for (int bin = 0; bin < kSupportBins; ++bin) sum[bin] += kWeightAndSupporter[b[bin]];
      std::memcpy(b, &kFreshPair, 8);
      seenList[seenCount] = j;
      seenCount += seen[j] ^ 1u;
      seen[j] = 1;
    }
    std::fill_n(rowI, nS, 0);
    for (int t = 0; t < seenCount; ++t) {
      const int j = seenList[t];
      int* const sum = sums + j * kSumStride;
      int* const s = records + (i * nS + j) * kBins;
      int enough = 0;
      for (int bin = 0; bin < kSupportBins; ++bin) {
        enough |= sum[bin] >= kEnoughSum;
        s[bin] = sum[bin] & kWeightMask;
        sum[bin] = 0;
      }
      s[kBins - 1] = 0;
      rowI[j] = static_cast<uint8_t>(enough);
      left += enough;
      seen[j] = 0;
    }
  }
  return left;
}

}  // namespace

// The rows take the agreements in list-1 order under the candidates left at
// that time, so a candidate dropped by an earlier row supports nothing in a
// later one.
int SupportFromAgreements(const std::vector<Agreement>& agreements, int nF, int nS, std::vector<uint8_t>& candidate,
                          std::vector<int>& support, Path path, SupportForm form) {
  if (nF <= 0 || nS <= 0) {
    support.clear();
    return 0;
  }
  support.resize(static_cast<size_t>(nF) * nS * kBins);
  RowScratch& x = PerThread<RowScratch>();
  const Agreement* g = agreements.data();
  const Agreement* const end = g + agreements.size();
  if (path == Path::kPlain) return SupportPlain(g, end, nF, nS, candidate.data(), support.data(), x);
  if (form == SupportForm::kChoose)
    form = agreements.size() > static_cast<size_t>(kWalkMostPerRow) * nF ? SupportForm::kRows : SupportForm::kWalk;
  return form == SupportForm::kRows
             ? SupportRows(g, end, nF, nS, candidate.data(), support.data(), x)
                                    : SupportWalk(g, end, nF, nS, candidate.data(), support.data(), x);
}

// The agreements are found once under the candidates on entry.
int ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                   const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                   const SupportGrid* prebuilt, const PassAgreements* pass) {
  if (nF <= 0 || nS <= 0) {
    support.clear();
    return 0;
  }
  // Buffers kept per thread between calls (one look-up of the thread's block).
  struct Scratch {
    SupportGrid grid;
    std::vector<Agreement> agreements;
  };
  Scratch& x = PerThread<Scratch>();
  std::vector<Agreement>& agreements = x.agreements;
  if (pass && pass->found && pass->turnedFirst && prebuilt && prebuilt->tolerance > o.tolerance) {
    FindLooseAgreements(t1, nF, *prebuilt, o, *pass->found, &candidate, nS, &agreements);
  } else if (pass && pass->found && !pass->turnedFirst && pass->fixedGrid &&
             pass->fixedGrid->tolerance > o.tolerance) {
    FindLooseAgreements(t2, nS, *pass->fixedGrid, o, *pass->found, &candidate, nS, &agreements, Path::kFast, true);
  } else if (pass && pass->shared) {
    PassAgreementsFor(*pass, t1, nF, t2, nS, o, candidate, agreements);
  } else {
    // A grid of a wider tolerance finds the same: the search tests every entry it offers in full.
    if (!prebuilt || prebuilt->tolerance < o.tolerance) {
      BuildGrid(t2, nS, o.tolerance, x.grid);
      prebuilt = &x.grid;
    }
    FindAgreements(t1, nF, *prebuilt, nS, o, candidate, agreements);
  }
  return SupportFromAgreements(agreements, nF, nS, candidate, support, Path::kFast);
}

}  // namespace ridge::match
