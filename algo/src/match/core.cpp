// One verification pass (CoreMatch): candidates, their support, the seed,
// the chain grown from it and its fit. The chain's single walk (TakeChain)
// stands beside the stepwise search it must equal.
#include "match/core.h"

#include <algorithm>
#include <cstdlib>

#include "match/flags.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

constexpr double kMinCandidateShare = 0.2;
constexpr double kMinCoveredShare = 0.8;
constexpr int kMaxSeedValue = 300000;
constexpr int kPruneLineAngle = 46;
constexpr int kPruneBinAngle = 31;
constexpr int kMinChain = 4;
constexpr int kBinAngle[kBins] = {-30, -15, 0, 15, 30, 45};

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
