#include "match/core.h"
#include "match/support.h"
#include "match/per_thread.h"

#include <cmath>
#include <cstdlib>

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

}  // namespace

int CoreMatch(const MinutiaList& l1, const MinutiaList& l2, const CoreOptions& o, CoreResult& out,
              const PairTableData* table1, const PairTableData* table2, const SupportGrid* grid2) {
  out = {};
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  if (nF == 0 || nS == 0) return kCoreTooFew;
  std::vector<uint8_t> candidate(static_cast<size_t>(nF) * nS, 0);
  int candidates = 0, covered = 0;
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
  if (candidates < static_cast<int>(kMinCandidateShare * nF * nS) ||
      covered < static_cast<int>(kMinCoveredShare * nF))
    return kCoreTooFew;

  PairTableData own1, own2;
  if (!table1) own1 = PairTable(l1);
  if (!table2) own2 = PairTable(l2);
  const PairTableData& t1 = table1 ? *table1 : own1;
  const PairTableData& t2 = table2 ? *table2 : own2;

  // Support of every candidate per rotation bin.
  struct SupportStore {
    std::vector<int> values;
  };
  std::vector<int>& support = PerThread<SupportStore>().values;
  ComputeSupport(t1, nF, t2, nS, o, candidate, support, grid2);

  // Seed: the strongest candidate and bin.
  int seedI = -1, seedJ = -1, seedBin = 0, seedValue = -1;
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j) {
      if (!candidate[i * nS + j]) continue;
      for (int bin = 0; bin < kSupportBins; ++bin) {
        const int v = support[(i * nS + j) * kBins + bin];
        if (v < kMaxSeedValue && v > seedValue) {
          seedValue = v;
          seedI = i;
          seedJ = j;
          seedBin = bin;
        }
      }
    }
  if (seedI < 0) return kCoreDone;

  // Candidates that agree with the seed.
  for (int k = 0; k < nF; ++k)
    for (int l = 0; l < nS; ++l) {
      if (!candidate[k * nS + l] || (k == seedI && l == seedJ)) continue;
      bool keep = k != seedI && l != seedJ;
      if (keep) {
        const PairEntry& a = t1[seedI * nF + k];
        const PairEntry& b = t2[seedJ * nS + l];
        const int d = AngleDiff(a.t, b.t);
        keep = std::abs(a.d - b.d) < kDistanceSlack && Fold180(a.r1 - b.r1) <= o.tolerance &&
               Fold180(a.r2 - b.r2) <= o.tolerance && std::abs(d) < kPruneLineAngle &&
               std::abs(d - kBinAngle[seedBin]) < kPruneBinAngle;
      }
      if (!keep) candidate[k * nS + l] = 0;
    }

  // Chain from the seed, strongest free pair first (list order on ties).
  struct Remaining {
    int i, j, value;
  };
  std::vector<Remaining> remaining;
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j)
      if (candidate[i * nS + j] && support[(i * nS + j) * kBins + seedBin] > 0)
        remaining.push_back({i, j, support[(i * nS + j) * kBins + seedBin]});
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
