#include "match/support.h"

#include "match/flags.h"
#include "match/per_thread.h"

#include <algorithm>
#include <cstdlib>

namespace ridge::match {
namespace {

constexpr int kMinSupporters = 3;
constexpr int kDistanceWeight[kDistanceSlack] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};

}  // namespace

bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o) {
  if (std::abs(a.d - b.d) >= kDistanceSlack) return false;
  const int e1 = AngleDiff(b.r1, a.r1), e2 = AngleDiff(b.r2, a.r2);
  if (std::abs(e1) > o.tolerance || std::abs(e2) > o.tolerance) return false;
  return o.coarse || std::abs(e1 - e2) <= o.tolerance;
}

void Bins(int r, int& primary, int& secondary) {
  if (r < -15) {
    primary = 0;
    secondary = r >= -30 ? 1 : 0;
  } else if (r < 15) {
    primary = 2;
    secondary = r >= 0 ? 3 : 1;
  } else {
    primary = 4;
    secondary = r >= 30 ? 5 : 3;
  }
}

// The agreements are found once under the candidates on entry; the rows then
// take them in list-1 order under the candidates left at that time, so a
// candidate dropped by an earlier row supports nothing in a later one.
void ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                    const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                    const SupportGrid* prebuilt, const PassAgreements* pass) {
  if (nF <= 0 || nS <= 0) {
    support.clear();
    return;
  }
  // Only the candidates' records are read: theirs start at 0, the others keep what they held.
  support.resize(static_cast<size_t>(nF) * nS * kBins);
  ForEachSet(candidate.data(), nF * nS, [&](int c) { std::fill_n(&support[static_cast<size_t>(c) * kBins], kBins, 0); });
  // Buffers kept per thread between calls (one look-up of the thread's block).
  struct Scratch {
    SupportGrid grid;
    std::vector<Agreement> agreements;
    std::vector<int> best, supporters, touchedList;
    std::vector<uint8_t> touched;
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

  std::vector<int>& best = x.best;
  std::vector<int>& supporters = x.supporters;
  std::vector<int>& touchedList = x.touchedList;
  std::vector<uint8_t>& touched = x.touched;
  best.assign(static_cast<size_t>(nS) * kBins, kDistanceSlack);
  supporters.assign(static_cast<size_t>(nS) * kSupportBins, 0);
  touched.assign(nS, 0);
  touchedList.clear();
  // The best distance per list-2 minutia and bin of one partner becomes support.
  auto flush = [&](int i) {
    for (int j : touchedList) {
      int* bj = &best[j * kBins];
      int* s = &support[(i * nS + j) * kBins];
      for (int bin = 0; bin < kSupportBins; ++bin)
        if (bj[bin] < kDistanceSlack) {
          ++supporters[j * kSupportBins + bin];
          s[bin] += kDistanceWeight[bj[bin]];
        }
      for (int bin = 0; bin < kBins; ++bin) bj[bin] = kDistanceSlack;
      touched[j] = 0;
    }
    touchedList.clear();
  };
  const Agreement* g = agreements.data();
  const Agreement* const end = g + agreements.size();
  for (int i = 0; i < nF; ++i) {
    const uint8_t* rowI = &candidate[i * nS];
    while (g != end && g->row == i) {
      const int k = g->partner;
      const uint8_t* rowK = &candidate[k * nS];
      for (; g != end && g->row == i && g->partner == k; ++g) {
        if (!(rowI[g->j] & rowK[g->l])) continue;
        int* bj = &best[g->j * kBins];
        if (g->distance < bj[g->primary]) bj[g->primary] = g->distance;
        if (g->distance < bj[g->secondary]) bj[g->secondary] = g->distance;
        if (!touched[g->j]) {
          touched[g->j] = 1;
          touchedList.push_back(g->j);
        }
      }
      flush(i);
    }
    // Only candidates of row i gained supporters: their counts start the next row at 0.
    ForEachSet(rowI, nS, [&](int j) {
      int* counts = &supporters[j * kSupportBins];
      bool enough = false;
      for (int bin = 0; bin < kSupportBins; ++bin) {
        enough = enough || counts[bin] >= kMinSupporters;
        counts[bin] = 0;
      }
      if (!enough) candidate[i * nS + j] = 0;
    });
  }
}

}  // namespace ridge::match
