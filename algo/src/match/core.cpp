#include "match/core.h"

#include <cmath>
#include <cstdlib>

namespace ridge::match {
namespace {

constexpr int kMaxOffset = 200;
constexpr int kCandidateAngle = 45;
constexpr double kMinCandidateShare = 0.2;
constexpr double kMinCoveredShare = 0.8;
constexpr int kDistanceSlack = 12;
constexpr int kBins = 6;
constexpr int kSupportBins = 5;
constexpr int kMinSupporters = 3;
constexpr int kMaxSeedValue = 300000;
constexpr int kPruneLineAngle = 46;
constexpr int kPruneBinAngle = 31;
constexpr int kMinChain = 4;
constexpr int kBinAngle[kBins] = {-30, -15, 0, 15, 30, 45};
constexpr int kDistanceWeight[kDistanceSlack] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};
constexpr double kRadToDeg = 57.29583;

struct PairEntry {
  int16_t d, t, r1, r2;
};

int Fold180(int d) {
  d = std::abs(d) % 360;
  return d > 180 ? 360 - d : d;
}

std::vector<PairEntry> PairTable(const MinutiaList& list) {
  const int n = static_cast<int>(list.size());
  std::vector<PairEntry> table(static_cast<size_t>(n) * n, PairEntry{0, 0, 0, 0});
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double dx = list[j].x - list[i].x, dy = list[j].y - list[i].y;
      const int d = static_cast<int>(std::sqrt(dx * dx + dy * dy));
      const int t = static_cast<int>(std::atan2(dy, dx) * kRadToDeg);
      const int back = t > 0 ? t - 180 : t + 180;
      table[i * n + j] = {int16_t(d), int16_t(t), int16_t(AngleDiff(t, list[i].angle)),
                          int16_t(AngleDiff(t, list[j].angle))};
      table[j * n + i] = {int16_t(d), int16_t(back), int16_t(AngleDiff(back, list[j].angle)),
                          int16_t(AngleDiff(back, list[i].angle))};
    }
  return table;
}

// Entries (i, k) of list 1 and (j, l) of list 2 describe the same local geometry.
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

}  // namespace

int AngleDiff(int a, int b) {
  int d = b - a;
  if (d > 180) d -= 360;
  if (d < -179) d += 360;
  return d;
}

int CoreMatch(const MinutiaList& l1, const MinutiaList& l2, const CoreOptions& o, CoreResult& out) {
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

  const std::vector<PairEntry> t1 = PairTable(l1), t2 = PairTable(l2);

  // Support of every candidate per rotation bin.
  std::vector<int> support(static_cast<size_t>(nF) * nS * kBins, 0);
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j) {
      if (!candidate[i * nS + j]) continue;
      int* s = &support[(i * nS + j) * kBins];
      int supporters[kSupportBins] = {};
      for (int k = 0; k < nF; ++k) {
        if (k == i) continue;
        const PairEntry& a = t1[i * nF + k];
        int best[kBins] = {kDistanceSlack, kDistanceSlack, kDistanceSlack, kDistanceSlack, kDistanceSlack,
                           kDistanceSlack};
        const uint8_t* row = &candidate[k * nS];
        for (int l = 0; l < nS; ++l) {
          if (l == j || !row[l]) continue;
          const PairEntry& b = t2[j * nS + l];
          if (!Agree(a, b, o)) continue;
          const int r = AngleDiff(a.t, b.t);
          if (std::abs(r) > kCandidateAngle) continue;
          const int dd = std::abs(a.d - b.d);
          int primary, secondary;
          Bins(r, primary, secondary);
          if (dd < best[primary]) best[primary] = dd;
          if (dd < best[secondary]) best[secondary] = dd;
        }
        for (int bin = 0; bin < kSupportBins; ++bin)
          if (best[bin] < kDistanceSlack) {
            ++supporters[bin];
            s[bin] += kDistanceWeight[best[bin]];
          }
      }
      bool enough = false;
      for (int bin = 0; bin < kSupportBins; ++bin) enough = enough || supporters[bin] >= kMinSupporters;
      if (!enough) candidate[i * nS + j] = 0;
    }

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

  // Chain from the seed, strongest free pair first.
  std::vector<uint8_t> used1(nF, 0), used2(nS, 0);
  out.chain.push_back({l1[seedI], l2[seedJ], seedValue});
  used1[seedI] = used2[seedJ] = 1;
  while (static_cast<int>(out.chain.size()) < nF) {
    int bestI = -1, bestJ = -1, bestValue = 0;
    for (int i = 0; i < nF; ++i) {
      if (used1[i]) continue;
      for (int j = 0; j < nS; ++j) {
        if (used2[j] || !candidate[i * nS + j]) continue;
        const int v = support[(i * nS + j) * kBins + seedBin];
        if (v > bestValue) {
          bestValue = v;
          bestI = i;
          bestJ = j;
        }
      }
    }
    if (bestI < 0) break;
    used1[bestI] = used2[bestJ] = 1;
    out.chain.push_back({l1[bestI], l2[bestJ], bestValue});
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
