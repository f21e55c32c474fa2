/*
 * Tests the matcher through the engine's verify and merge calls. Minutia sets are built from a
 * seeded linear congruential generator, optionally turned and moved, and packed with Pack before
 * being compared. The Matcher fixture initializes the engine before each test and finalizes it
 * after. Its Verify helper sets the result record's size before every call, and one test checks
 * that the engine writes no byte past that size. Further tests cover merging three captures, the
 * scale search and second pass on a context built by the test, and the shift estimate's
 * voted-range shortcut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "clientengine/engine.h"
#include "context.h"
#include "feature_set.h"
#include "matcher.h"
#include "matcher_steps.h"
#include "packed_template.h"

namespace clientengine {
namespace {

using Bytes = std::vector<uint8_t>;

// A finger-like set: minutiae spread over 280 x 300 pixels, at least 12 apart.
std::unique_ptr<FeatureSet> RandomFinger(unsigned seed, int count = 40) {
  auto set = std::make_unique<FeatureSet>();
  set->Clear();
  set->header = 120;
  // Each call advances the seed by one linear congruential step and drops its low 8 bits, so a
  // seed always gives the same set.
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  // A candidate within 12 pixels of a kept minutia is drawn again, so the loop ends only once
  // `count` far-enough points are found.
  while (set->minutiaCount < count) {
    const int x = 60 + int(rnd() % 280), y = 50 + int(rnd() % 300);
    bool far = true;
    for (int i = 0; i < set->minutiaCount; ++i)
      far &= std::hypot(set->minutiae[i].x - x, set->minutiae[i].y - y) >= 12;
    if (!far) continue;
    set->minutiae[set->minutiaCount++] =
        Minutia{x, y, int(1 + rnd() % 2), uint8_t(rnd() % 240), uint8_t(5 + rnd() % 20), uint8_t(100 + rnd() % 60), 0};
  }
  return set;
}

// The set turned by `steps` of 1.5 degrees about (cx, cy) and moved by (dx, dy).
std::unique_ptr<FeatureSet> Turned(const FeatureSet& src, int steps, int cx, int cy, int dx, int dy) {
  auto out = std::make_unique<FeatureSet>(src);
  // A step is 1.5 degrees, so 20 steps turn by 30 degrees.
  const double a = steps * 1.5 * M_PI / 180.0;
  for (int i = 0; i < out->minutiaCount; ++i) {
    Minutia& m = out->minutiae[i];
    const double x = m.x - cx, y = m.y - cy;
    // This is the plain rotation about (cx, cy), rounded to the nearest pixel, with the shift
    // added afterwards.
    m.x = cx + int(std::lround(x * std::cos(a) - y * std::sin(a))) + dx;
    m.y = cy + int(std::lround(x * std::sin(a) + y * std::cos(a))) + dy;
    // The second modulo brings negative sums back into range: direction 10 turned by -20 gives
    // (-10 % 240 + 240) % 240 = 230.
    m.direction = uint8_t(((m.direction + steps) % 240 + 240) % 240);
  }
  return out;
}

class Matcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EngineInitialize(), 0); }
  void TearDown() override { EngineFinalize(); }

  // The size tells the engine which of the record's parts it may fill.
  int Verify(const Bytes& a, const Bytes& b, EngineMatchResult& r, uint32_t size = ENGINE_MATCH_RESULT_FULL) {
    r.size = size;
    return EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), &r, nullptr);
  }
};

TEST_F(Matcher, IdenticalTemplatesMatchWithoutRotationOrShift) {
  const Bytes t = Pack(*RandomFinger(1));
  auto r = std::make_unique<EngineMatchResult>();
  EXPECT_EQ(Verify(t, t, *r), 0);
  // 48 is the score these tests treat as a match. An identical copy must score more than four
  // times that.
  EXPECT_GT(r->score, 4 * 48);
  EXPECT_EQ(r->rotation, 0);
  EXPECT_EQ(r->shiftX, 0);
  EXPECT_EQ(r->shiftY, 0);
  EXPECT_GE(r->pairCount, 30);
  // On an identical copy, every pair must join a minutia to itself.
  for (int i = 0; i < r->pairCount; ++i) EXPECT_EQ(r->indexA[i], r->indexB[i]);
  EXPECT_GT(r->tableCount, 0);
  EXPECT_EQ(r->orientationSimilarity, 1000);
}

TEST_F(Matcher, TurnedCopyMatchesWithTheRotationFound) {
  auto base = RandomFinger(2);
  const Bytes a = Pack(*base);
  struct Case {
    int steps, rotation;
  } cases[] = {{20, 20}, {220, 220}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.steps);
    // b is turned by minus the steps, and the rotation found is expected within 2 steps of plus
    // the steps. 220 steps (330 degrees) checks a turn past the half circle.
    const Bytes b = Pack(*Turned(*base, -k.steps, 200, 200, 7, -5));
    auto r = std::make_unique<EngineMatchResult>();
    EXPECT_EQ(Verify(a, b, *r), 0);
    EXPECT_NEAR(r->rotation, k.rotation, 2);
    EXPECT_GE(r->pairCount, 20);
  }
}

TEST_F(Matcher, DifferentFingersDoNotMatch) {
  const Bytes a = Pack(*RandomFinger(3)), b = Pack(*RandomFinger(4));
  auto r = std::make_unique<EngineMatchResult>();
  EXPECT_EQ(Verify(a, b, *r, ENGINE_MATCH_RESULT_PAIRS), ENGINE_E_NOMATCH);
  EXPECT_LT(r->score, 48);
}

TEST_F(Matcher, MinutiaeCloserThanTheShortestPairScoreNothing) {
  auto set = RandomFinger(5, 0);
  // Each step is (3, 2), about 3.6 pixels, and the outermost two lie (15, 10) apart, about 18
  // pixels. These closely packed minutiae alone must score nothing and give no match.
  for (int i = 0; i < 6; ++i) set->minutiae[set->minutiaCount++] = Minutia{100 + 3 * i, 100 + 2 * i, 1, 10, 9, 9, 0};
  const Bytes t = Pack(*set);
  auto r = std::make_unique<EngineMatchResult>();
  EXPECT_EQ(Verify(t, t, *r), ENGINE_E_NOMATCH);
  EXPECT_EQ(r->score, 0);
}

TEST_F(Matcher, ShortRecordIsWrittenOnlyWithinItsSize) {
  const Bytes t = Pack(*RandomFinger(6));
  // Only the first ENGINE_MATCH_RESULT_SHORT bytes may change. Every later byte must still hold
  // 0xEE after the call.
  std::vector<uint8_t> raw(64, 0xEE);
  auto* r = reinterpret_cast<EngineMatchResult*>(raw.data());
  r->size = ENGINE_MATCH_RESULT_SHORT;
  EXPECT_EQ(EngineVerifySized(t.data(), int(t.size()), t.data(), int(t.size()), r, nullptr), 0);
  for (size_t i = ENGINE_MATCH_RESULT_SHORT; i < raw.size(); ++i) ASSERT_EQ(raw[i], 0xEE);
}

TEST_F(Matcher, ThreeIdenticalCapturesMergeIntoTheFirst) {
  auto base = RandomFinger(7);
  const Bytes t = Pack(*base);
  const unsigned char* three[3] = {t.data(), t.data(), t.data()};
  const int lengths[3] = {int(t.size()), int(t.size()), int(t.size())};
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  EXPECT_EQ(EngineGeneralizeSized(3, three, lengths, out.data(), &size, nullptr), 0);
  auto merged = std::make_unique<FeatureSet>();
  // The unpacked length must equal the size the merge reported.
  ASSERT_EQ(UnpackTemplate(out.data(), size, *merged), size);
  EXPECT_GE(merged->minutiaCount, 30);
  for (int i = 0; i < merged->minutiaCount; ++i) {
    const Minutia& m = merged->minutiae[i];
    bool found = false;
    for (int j = 0; j < base->minutiaCount && !found; ++j) {
      const Minutia& o = base->minutiae[j];
      // Every merged minutia must equal one of the base's in position, direction, kind and ridge,
      // so the merge moved none of them.
      found = o.x == m.x && o.y == m.y && o.direction == m.direction && o.kind == m.kind && o.ridge == m.ridge;
    }
    EXPECT_TRUE(found) << m.x << "," << m.y;
  }
}

TEST_F(Matcher, MergeOfShiftedCapturesKeepsConfirmedMinutiaeOnly) {
  auto base = RandomFinger(8);
  // With zero steps the copies are only moved: the second 4 pixels along x, the third 4 pixels up.
  auto second = Turned(*base, 0, 0, 0, 4, 0);
  auto third = Turned(*base, 0, 0, 0, 0, -4);
  // A minutia only the first capture has, and one that only the first two share.
  base->minutiae[base->minutiaCount++] = Minutia{30, 30, 1, 0, 10, 120, 0};
  const Bytes a = Pack(*base), b = Pack(*second), c = Pack(*third);
  const unsigned char* three[3] = {a.data(), b.data(), c.data()};
  const int lengths[3] = {int(a.size()), int(b.size()), int(c.size())};
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  const int reference = EngineGeneralizeSized(3, three, lengths, out.data(), &size, nullptr);
  ASSERT_GE(reference, 0);
  auto merged = std::make_unique<FeatureSet>();
  ASSERT_GT(UnpackTemplate(out.data(), size, *merged), 0);
  // A minutia seen in one capture alone must not reach the merged template.
  for (int i = 0; i < merged->minutiaCount; ++i) EXPECT_FALSE(merged->minutiae[i].x == 30 && merged->minutiae[i].y == 30);
  EXPECT_GE(merged->minutiaCount, 30);
  EXPECT_LE(merged->minutiaCount, base->minutiaCount);
}

TEST_F(Matcher, ForeignFingerMakesTheMergeFail) {
  auto base = RandomFinger(9);
  const Bytes a = Pack(*base), b = Pack(*Turned(*base, 3, 200, 200, 2, 2)), c = Pack(*RandomFinger(10));
  const unsigned char* three[3] = {a.data(), b.data(), c.data()};
  const int lengths[3] = {int(a.size()), int(b.size()), int(c.size())};
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  // The merge fails, so this marker value must come back untouched.
  int size = -7;
  EXPECT_EQ(EngineGeneralizeSized(3, three, lengths, out.data(), &size, nullptr), ENGINE_E_NOMATCH);
  EXPECT_EQ(size, -7);
}

TEST(MatcherModes, ScaleSearchAndSecondPassFindAStretchedCopy) {
  auto base = RandomFinger(12);
  auto stretched = std::make_unique<FeatureSet>(*base);
  // Only x is stretched, by 1.2 with integer division: x = 105 becomes 126.
  for (int i = 0; i < stretched->minutiaCount; ++i) stretched->minutiae[i].x = stretched->minutiae[i].x * 12 / 10;
  const Bytes a = Pack(*base), b = Pack(*stretched);
  // Each call builds its own context and frees its matcher state, so the three runs share nothing.
  auto score = [&](int scaleSearch, int secondPass) {
    EngineContext c;
    clientengine::BuildContext(c, 0, 256);
    c.scaleSearch = scaleSearch;
    c.secondPassMode = secondPass;
    // With the raw score requested, the return code itself must equal the score.
    c.returnRawScore = 1;
    EngineMatchResult r;
    r.size = ENGINE_MATCH_RESULT_SHORT;
    const int rc = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), &r, &c);
    clientengine::FreeMatcherState(c);
    EXPECT_EQ(rc, r.score);
    return r.score;
  };
  // The scale search must raise the score of the stretched copy and reach a match, with or without
  // the second pass.
  const int plain = score(0, 0), searched = score(1, 0), twice = score(1, 1);
  EXPECT_GT(searched, plain);
  EXPECT_GE(searched, 48);
  EXPECT_GE(twice, 48);
}

TEST_F(Matcher, CrowdedTemplatesAreRefusedInsteadOfExhaustingTheMachine) {
  // Hundreds of minutiae on 100 x 100 pixels: far denser than any print.
  auto set = RandomFinger(13, 0);
  unsigned seed = 5;
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  // 600 minutiae on 100 x 100 pixels, with repeats allowed.
  for (int i = 0; i < 600; ++i)
    set->minutiae[set->minutiaCount++] = Minutia{int(rnd() % 100), int(rnd() % 100), 1, uint8_t(rnd() % 240), 9, 99, 0};
  const Bytes t = Pack(*set);
  auto r = std::make_unique<EngineMatchResult>();
  EXPECT_EQ(Verify(t, t, *r, ENGINE_MATCH_RESULT_PAIRS), ENGINE_E_NOMEMORY);
  // The context stays usable.
  const Bytes ok = Pack(*RandomFinger(14));
  // The same result record and engine must still verify a normal template after the refusal.
  EXPECT_EQ(Verify(ok, ok, *r), 0);
}

TEST_F(Matcher, DamagedTemplatesGiveACodeOrAScore) {
  const Bytes valid = Pack(*RandomFinger(11));
  unsigned seed = 99;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  auto r = std::make_unique<EngineMatchResult>();
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = valid;
    // Three random bytes are overwritten each round, and a byte may be hit twice.
    for (int e = 0; e < 3; ++e) damaged[rnd() % damaged.size()] = uint8_t(rnd());
    const int rc = Verify(valid, damaged, *r);
    // Whatever the damage, only these four codes may come back, and the counts written must stay
    // within the bounds below.
    ASSERT_TRUE(rc == 0 || rc == ENGINE_E_NOMATCH || rc == ENGINE_E_BADTEMPLATE || rc == ENGINE_E_NOMEMORY) << rc;
    ASSERT_LE(r->pairCount, 1024);
    ASSERT_LE(r->tableCount, 1000);
  }
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

// The shift estimate told the voted range gives what a scan of the whole
// histogram gives, also where votes cancel out to nothing at the range's ends.
TEST(ShiftEstimate, AKnownVotedRangeGivesTheResultOfAFullScan) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> votes;  // bin, votes
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {{2048, 40}}},
      {"spread", {{1900, 10}, {2040, 90}, {2046, 80}, {2060, 30}, {2300, 5}}},
      {"both ends", {{0, 7}, {3, 9}, {4093, 12}, {4095, 3}}},
      {"cancelled ends", {{1500, 20}, {1500, -20}, {2050, 60}, {2600, -4}, {2600, 4}}},
      {"all cancelled", {{100, 5}, {100, -5}}},
  };
  for (const Case& c : cases)
    for (bool fixed : {false, true}) {
      std::vector<int> scanned(kShiftBins, 0), told(kShiftBins, 0);
      // The range starts empty (lo above hi), which is what the "none" case passes on.
      int lo = kShiftBins, hi = -1;
      for (auto [bin, votes] : c.votes) {
        // Both histograms get the same votes. Only `told` is also given the range of bins that
        // were touched.
        scanned[size_t(bin)] += votes, told[size_t(bin)] += votes;
        lo = std::min(lo, bin), hi = std::max(hi, bin);
      }
      // Cancelled votes leave touched bins at zero at the range's ends, and the told range must
      // still give the full scan's result.
      EXPECT_EQ(EstimateShift(told, fixed, lo, hi), EstimateShift(scanned, fixed)) << c.name << " fixed " << fixed;
      // The estimate must leave the histogram all zeros, ready for the next use.
      EXPECT_EQ(told, std::vector<int>(kShiftBins, 0)) << c.name << ": the histogram is cleared";
      EXPECT_EQ(scanned, told) << c.name;
    }
}

}  // namespace
}  // namespace clientengine
