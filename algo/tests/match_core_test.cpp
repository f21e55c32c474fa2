// The matcher core on working templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "match/core.h"
#include "match/state.h"
#include "match/support.h"
#include "match/verify.h"
#include "synthetic_templates.h"

namespace ridge::match {
namespace {

using testing::Plain;
using testing::Scrambled;
using testing::SpreadMinutiae;

WorkingTemplate Working(const std::vector<MinutiaRecord>& t) {
  return ToWorking(Plain(t).data(), static_cast<int>(t.size()));
}

State FreshState(int rotation) {
  State s;
  s.rotation = rotation;
  s.templateKey = kDefaultTemplateKey;
  return s;
}

TEST(CoreMatch, IdenticalListsExplainEveryPairWithoutError) {
  const MinutiaList list = BuildMinutiaList(Working(SpreadMinutiae(30, 21)), 1, 0);
  CoreOptions options;
  CoreResult result;
  ASSERT_EQ(CoreMatch(list, list, options, result), kCoreDone);
  ASSERT_EQ(result.chain.size(), 30u);
  const ChainFit fit = EvaluateChain(result.chain, 30, 30, options);
  EXPECT_EQ(fit.kept, 30);
  EXPECT_NEAR(fit.error, 0, 1e-9);
  double k = 0;
  for (const ChainPair& p : result.chain) k += p.value;
  EXPECT_DOUBLE_EQ(fit.support, k);
  EXPECT_NEAR(result.score, k * 20 * 5 * 1.1111111111111112, 1e-6 * result.score);
}

TEST(CoreMatch, TooFewCandidatesEndThePass) {
  // Directions 90 degrees apart: no candidate at all.
  auto t = SpreadMinutiae(20, 22);
  for (auto& m : t) m.direction = 16;
  auto turned = t;
  for (auto& m : turned) m.direction = 16 + 64;
  CoreResult result;
  EXPECT_EQ(CoreMatch(BuildMinutiaList(Working(t), 1, 0), BuildMinutiaList(Working(turned), 1, 0), {}, result),
            kCoreTooFew);
}

// The support step written out as its definition: every candidate against
// every neighbour pair, in list order.
void DirectSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                   const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support) {
  static constexpr int kWeight[12] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};
  support.assign(static_cast<size_t>(nF) * nS * kBins, 0);
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j) {
      if (!candidate[i * nS + j]) continue;
      int supporters[kSupportBins] = {};
      for (int k = 0; k < nF; ++k) {
        if (k == i) continue;
        int best[kBins] = {12, 12, 12, 12, 12, 12};
        for (int l = 0; l < nS; ++l) {
          if (l == j || !candidate[k * nS + l]) continue;
          const PairEntry& a = t1[i * nF + k];
          const PairEntry& b = t2[j * nS + l];
          if (!Agree(a, b, o)) continue;
          const int r = AngleDiff(a.t, b.t);
          if (std::abs(r) > 45) continue;
          int p, q;
          Bins(r, p, q);
          best[p] = std::min(best[p], std::abs(a.d - b.d));
          best[q] = std::min(best[q], std::abs(a.d - b.d));
        }
        for (int bin = 0; bin < kSupportBins; ++bin)
          if (best[bin] < 12) {
            ++supporters[bin];
            support[(i * nS + j) * kBins + bin] += kWeight[best[bin]];
          }
      }
      if (*std::max_element(supporters, supporters + kSupportBins) < 3) candidate[i * nS + j] = 0;
    }
}

TEST(Support, BucketedSearchAgreesWithTheDefinition) {
  for (unsigned seed = 1; seed <= 6; ++seed)
    for (bool coarse : {false, true}) {
      SCOPED_TRACE(seed * 10 + coarse);
      auto a = SpreadMinutiae(30 + seed, seed);
      auto b = testing::Impression(a, seed + 50, 7, -5);
      if (seed % 2) b = SpreadMinutiae(34, seed + 100);
      const MinutiaList l1 = BuildMinutiaList(Working(a), 1, 0), l2 = BuildMinutiaList(Working(b), 1, 0);
      const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
      CoreOptions o;
      o.coarse = coarse;
      o.tolerance = coarse ? 35 : 11;
      std::vector<uint8_t> flags(static_cast<size_t>(nF) * nS);
      for (int i = 0; i < nF; ++i)
        for (int j = 0; j < nS; ++j) flags[i * nS + j] = Fold180(l1[i].angle - l2[j].angle) <= 45;
      std::vector<uint8_t> direct = flags, fast = flags;
      std::vector<int> directSupport, fastSupport;
      DirectSupport(PairTable(l1), nF, PairTable(l2), nS, o, direct, directSupport);
      ComputeSupport(PairTable(l1), nF, PairTable(l2), nS, o, fast, fastSupport);
      EXPECT_EQ(direct, fast);
      EXPECT_EQ(directSupport, fastSupport);
      if (seed % 2 == 0) {
        EXPECT_GT(std::count(direct.begin(), direct.end(), 1), 0);
      }
    }
}

TEST(FinalScore, FewerThanThreeKeptPairsScoreZero) {
  CoreOptions options;
  EXPECT_EQ(FinalScore(30, 30, 2, 5000, 0, options), 0);
  EXPECT_GT(FinalScore(30, 30, 3, 5000, 0, options), 0);
  options.countGap = true;
  EXPECT_NEAR(FinalScore(30, 30, 30, 1000, 0, options), 1000 * 20 * 5 * 0.9, 1e-6);
  options.coarse = true;
  EXPECT_NEAR(FinalScore(30, 30, 30, 1000, 3, options), 1000 * 20 / (std::sqrt(3.0) + 1) * 1.1111111111111112, 1e-6);
}

TEST(Verify, SixteenStepDirectionsSwitchToCoarseMatching) {
  auto t = SpreadMinutiae(30, 23);
  for (auto& m : t) m.direction = static_cast<uint8_t>(m.direction / 16);
  State s = FreshState(1);
  const auto bytes = Scrambled(t);
  EXPECT_EQ(VerifyTemplates(s, bytes.data(), 30, bytes.data(), 30), 1);
  EXPECT_TRUE(s.coarseDirections);
  const auto fine = Scrambled(SpreadMinutiae(30, 23));
  EXPECT_EQ(VerifyTemplates(s, fine.data(), 30, fine.data(), 30), 1);
  EXPECT_FALSE(s.coarseDirections);
}

TEST(Verify, OrientationsOfBuildMinutiaList) {
  const WorkingTemplate t = {{100, 50, 0, 200}, {10, 280, 64, 200}, {255, 22, 200, 10}};
  struct Case {
    int orientation;
    size_t kept;
    int x, y, angle;
  };
  const Case cases[] = {{1, 3, 100, 50, 0}, {2, 2, 227, 122, 90}, {3, 2, 28, 177, -90}, {4, 3, 155, 249, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const MinutiaList list = BuildMinutiaList(t, c.orientation, 0);
    ASSERT_EQ(list.size(), c.kept);
    EXPECT_EQ(list[0].x, c.x);
    EXPECT_EQ(list[0].y, c.y);
    EXPECT_EQ(list[0].angle, c.angle);
  }
  EXPECT_EQ(BuildMinutiaList(t, 1, 100).size(), 2u) << "quality below the threshold left out";
}

TEST(Verify, LaterFailingPassesKeepTheBestScore) {
  // Every minutia lies above row 22, so the quarter-turn passes see no list.
  auto t = SpreadMinutiae(16, 24);
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].x = static_cast<uint16_t>(8 + 15 * i);
    t[i].y = static_cast<uint16_t>(4 + (i * 7) % 17);
  }
  const WorkingTemplate w = Working(t);
  State one = FreshState(1);
  ASSERT_EQ(VerifyWorking(one, w, w, false), 1);
  const int firstPass = one.lastScore;
  ASSERT_GT(firstPass, 0);
  State all = FreshState(5);
  all.threshold = firstPass + 1;
  all.directThreshold = true;
  VerifyWorking(all, w, w, false);
  EXPECT_GE(all.lastScore, firstPass);
}

}  // namespace
}  // namespace ridge::match
