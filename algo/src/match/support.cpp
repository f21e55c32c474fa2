#include "match/support.h"

#include "match/flags.h"
#include "match/per_thread.h"

#include <algorithm>
#include <cstdlib>

namespace ridge::match {
namespace {

constexpr int kMinSupporters = 3;
// Weight of each distance difference; the slack itself (no supporter) weighs 0.
constexpr int kDistanceWeight[kDistanceSlack + 1] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0, 0};

}  // namespace

bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o) {
  if (std::abs(a.d - b.d) >= kDistanceSlack) return false;
  const int e1 = AngleDiff(b.r1, a.r1), e2 = AngleDiff(b.r2, a.r2);
  if (std::abs(e1) > o.tolerance || std::abs(e2) > o.tolerance) return false;
  return o.coarse || std::abs(e1 - e2) <= o.tolerance;
}

// The agreements are found once under the candidates on entry; the rows then
// take them in list-1 order under the candidates left at that time, so a
// candidate dropped by an earlier row supports nothing in a later one.
int ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                   const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                   const SupportGrid* prebuilt, const PassAgreements* pass) {
  if (nF <= 0 || nS <= 0) {
    support.clear();
    return 0;
  }
  support.resize(static_cast<size_t>(nF) * nS * kBins);
  // Buffers kept per thread between calls (one look-up of the thread's block).
  struct Scratch {
    SupportGrid grid;
    std::vector<Agreement> agreements;
    std::vector<int> best, supporters, touchedList, seenList;
    std::vector<uint8_t> touched, seen;
  };
  Scratch& x = PerThread<Scratch>();
  std::vector<Agreement>& agreements = x.agreements;
  if (pass && pass->found && prebuilt && prebuilt->tolerance > o.tolerance) {
    FindLooseAgreements(t1, nF, *prebuilt, o, *pass->found, &candidate, nS, &agreements);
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
  int* const records = support.data();
  uint8_t* const flags = candidate.data();
  int left = 0;
  const Agreement* g = agreements.data();
  const Agreement* const end = g + agreements.size();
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

}  // namespace ridge::match
