// The exports of the matcher library.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ridgematch.h"
#include "synthetic_templates.h"

namespace {

using ridge::testing::Impression;
using ridge::testing::Plain;
using ridge::testing::Scrambled;
using ridge::testing::SpreadMinutiae;
using ridge::testing::TurnedBack;

// Fixture that puts the matcher's library-wide settings back to level 3, five rotation passes and
// scrambled input, because each of these settings outlives a single call and would otherwise leak
// from one test into the next.
class RidgematchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ridgematchSecurityLevel(3);
    ridgematchAllowableRotate(5);
    ridgematchUseNoEncryptData(0);
  }
  // Repeating SetUp here restores the settings even when a test changes them and then fails
  // partway through.
  void TearDown() override { SetUp(); }

  // Both templates are scrambled because the fixture clears ridgematchUseNoEncryptData. Counts are
  // numbers of 6-byte records, not byte sizes. The temporaries from Scrambled live until the end
  // of the full expression, so both pointers stay valid for the whole call.
  int Verify(const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
    return ridgematchVerifyMinutiae(Scrambled(a).data(), static_cast<int>(a.size()), Scrambled(b).data(),
                                    static_cast<int>(b.size()));
  }
};

TEST_F(RidgematchTest, IdenticalTemplatesMatchAtEveryLevel) {
  const auto t = SpreadMinutiae(30, 1);
  for (int level = 0; level <= 5; ++level) {
    SCOPED_TRACE(level);
    ridgematchSecurityLevel(level);
    ridgematchAllowableRotate(1);
    EXPECT_EQ(Verify(t, t), 1);
  }
  // The last pass of the loop ran at level 5, whose threshold is 2500 in the table checked in
  // VerifyResultShowsEachLevel. A score above that confirms the match cleared the strictest level.
  EXPECT_GT(ridgematchGetScoreAfter(), 2500);
}

TEST_F(RidgematchTest, ShiftedImpressionMatchesDifferentFingerDoesNot) {
  const auto t = SpreadMinutiae(40, 2);
  EXPECT_EQ(Verify(t, Impression(t, 3, 12, -9)), 1);
  EXPECT_EQ(Verify(t, SpreadMinutiae(40, 99)), 0);
}

// A refused count must also reset the score. The assert above first leaves a non-zero score, so a
// stale value would show up in the check below.
TEST_F(RidgematchTest, CountsOutsideFourToSixtyGiveNoMatchAndScoreZero) {
  const auto t = SpreadMinutiae(40, 2);
  ASSERT_EQ(Verify(t, t), 1);
  const std::vector<uint8_t> s = Scrambled(t);
  struct Case {
    const char* name;
    int na, nb;
  };
  for (const Case& c : {Case{"3", 3, 40}, Case{"61", 40, 61}, Case{"0", 40, 0}, Case{"negative", -1, 40}}) {
    SCOPED_TRACE(c.name);
    // Sixty-one zeroed records, so that a count of 61 could never read past the buffer. The
    // contents do not matter because the count is refused first.
    std::vector<uint8_t> big(61 * 6);
    EXPECT_EQ(ridgematchVerifyMinutiae(s.data(), c.na, big.data(), c.nb), 0);
    EXPECT_EQ(ridgematchGetScoreAfter(), 0);
  }
  EXPECT_EQ(ridgematchVerifyMinutiae(nullptr, 40, s.data(), 40), 0);
}

// Passes 1 and 2 are expected to miss a quarter turn; a match is expected from pass 3 on. For
// values 1 to 5 the setter returns the value it was given.
TEST_F(RidgematchTest, QuarterTurnNeedsTheRotationPasses) {
  const auto a = SpreadMinutiae(30, 4);
  const auto b = TurnedBack(a);
  for (int rotation = 1; rotation <= 5; ++rotation) {
    SCOPED_TRACE(rotation);
    ASSERT_EQ(ridgematchAllowableRotate(rotation), rotation);
    EXPECT_EQ(Verify(a, b), rotation >= 3 ? 1 : 0);
  }
}

// Fourteen of the forty minutiae are shared, which gives a score between the level-3 threshold of
// 700 and 100,000. Setting a value above 5 and up to 100,000 uses it directly as a score threshold
// while 3 is still reported as the level. Setting score+1 refuses the pair and setting score
// accepts it, so the comparison is score >= threshold. Negative values only query, so -5 reports
// 5.
TEST_F(RidgematchTest, SecurityLevelAndDirectThresholds) {
  const auto t = SpreadMinutiae(40, 5);
  // A weak pair: a third of the minutiae in common.
  auto other = SpreadMinutiae(40, 6);
  for (int i = 0; i < 14; ++i) other[i] = t[i];
  other = Impression(other, 6, 5, 5);
  ridgematchAllowableRotate(1);
  ASSERT_EQ(Verify(t, other), 1);
  const int score = ridgematchGetScoreAfter();
  ASSERT_GT(score, 700);
  ASSERT_LT(score, 100000);
  EXPECT_EQ(ridgematchSecurityLevel(score + 1), 3);
  EXPECT_EQ(Verify(t, other), 0) << "the direct threshold survives until the verification";
  EXPECT_EQ(ridgematchSecurityLevel(score), 3);
  EXPECT_EQ(Verify(t, other), 1);
  EXPECT_EQ(ridgematchSecurityLevel(100001), 3);
  EXPECT_EQ(ridgematchSecurityLevel(-1), 3);
  EXPECT_EQ(Verify(t, other), 1) << "values below 0 and above 100,000 change nothing";
  EXPECT_EQ(ridgematchSecurityLevel(5), 5);
  EXPECT_EQ(ridgematchSecurityLevel(-5), 5);
}

// The 13 ints are: out[0] = score/100, out[1..6] = pass flags for levels 0 to 5, and out[7..12] =
// thresholds in hundreds. A threshold is shown one higher when its level failed but score/100
// already reaches the shown value. That can happen only for 50, which is shown as 0. Example: s =
// 40 gives out[0] = 0, out[1] = 0 and out[7] = 1.
TEST_F(RidgematchTest, VerifyResultShowsEachLevel) {
  const auto t = SpreadMinutiae(25, 7);
  Verify(t, Impression(t, 8, -6, 4));
  const int s = ridgematchGetScoreAfter();
  ridgematchSecurityLevel(2);
  int out[13];
  EXPECT_EQ(ridgematchVerifyResult(out), 2);
  const int thresholds[6] = {50, 100, 200, 700, 1500, 2500};
  EXPECT_EQ(out[0], s / 100);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const bool pass = s >= thresholds[k];
    EXPECT_EQ(out[1 + k], pass ? 1 : 0);
    const int shown = thresholds[k] / 100;
    EXPECT_EQ(out[7 + k], !pass && s / 100 >= shown ? shown + 1 : shown);
  }
  EXPECT_EQ(ridgematchSecurityLevel(-1), 2) << "level in force restored";
}

// The rotation setter accepts only 1 to 5; 0, 6 and -1 leave the setting as it was and report it.
// For the plain-input switch, -1 queries it and any other non-zero value is stored as 1.
TEST_F(RidgematchTest, SwitchesReportTheirSettings) {
  EXPECT_EQ(ridgematchAllowableRotate(0), 5);
  EXPECT_EQ(ridgematchAllowableRotate(6), 5);
  EXPECT_EQ(ridgematchAllowableRotate(3), 3);
  EXPECT_EQ(ridgematchAllowableRotate(-1), 3);
  EXPECT_EQ(ridgematchUseNoEncryptData(-1), 0);
  EXPECT_EQ(ridgematchUseNoEncryptData(7), 1);
  EXPECT_EQ(ridgematchUseNoEncryptData(-1), 1);
  EXPECT_EQ(ridgematchUseNoEncryptData(0), 0);
}

// With the switch set, plain records must give exactly the score of the scrambled run.
// ridgematchGetScore returns that score directly rather than a decision.
TEST_F(RidgematchTest, PlainInputGivesTheSameScore) {
  const auto t = SpreadMinutiae(35, 9);
  const auto u = Impression(t, 10, 3, 3);
  ASSERT_EQ(Verify(t, u), 1);
  const int scrambled = ridgematchGetScoreAfter();
  ridgematchUseNoEncryptData(1);
  EXPECT_EQ(ridgematchVerifyMinutiae(Plain(t).data(), 35, Plain(u).data(), 35), 1);
  EXPECT_EQ(ridgematchGetScoreAfter(), scrambled);
  EXPECT_EQ(ridgematchGetScore(Plain(t).data(), 35, Plain(u).data(), 35), scrambled);
}

// A match through either probe is enough. Only two mismatching probes give 0.
TEST_F(RidgematchTest, SecondChanceTriesTheSecondProbe) {
  const auto e = SpreadMinutiae(40, 11);
  const auto good = Impression(e, 12, 4, -4);
  const auto bad = SpreadMinutiae(40, 13);
  auto ex = [&](const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
    return ridgematchVerifyMinutiaeEx(Scrambled(e).data(), 40, Scrambled(a).data(), 40, Scrambled(b).data(), 40);
  };
  EXPECT_EQ(ex(good, bad), 1);
  EXPECT_EQ(ex(bad, good), 1);
  EXPECT_EQ(ex(bad, bad), 0);
  EXPECT_EQ(ridgematchSecurityLevel(-1), 3) << "level restored after the raised attempt";
}

// kept owns the scrambled bytes that SampleEntry points into. Each call to entries clears it, so
// an entry list must be used before the next call to entries. Every use below keeps that order.
TEST_F(RidgematchTest, SelectionPicksTheBestSample) {
  const auto base = SpreadMinutiae(40, 14);
  std::vector<std::vector<uint8_t>> kept;
  auto entries = [&](std::vector<std::vector<MinutiaRecord>> samples) {
    kept.clear();
    std::vector<SampleEntry> e;
    for (auto& s : samples) kept.push_back(Scrambled(s));
    for (size_t i = 0; i < samples.size(); ++i) e.push_back({kept[i].data(), static_cast<int32_t>(samples[i].size())});
    return e;
  };
  auto three = entries({base, Impression(base, 15, 2, 2), Impression(base, 16, -3, 1)});
  EXPECT_EQ(ridgematchSelectMinutiae(three.data(), 3), 0);
  EXPECT_EQ(ridgematchSecurityLevel(-1), 3) << "level restored";

  auto better = base;
  for (int i = 0; i < 20; ++i) better[i].quality = 100;
  auto second = entries({better, base});
  EXPECT_EQ(ridgematchSelectMinutiae(second.data(), 2), 1);

  auto mismatch = entries({base, SpreadMinutiae(40, 17)});
  EXPECT_EQ(ridgematchSelectMinutiae(mismatch.data(), 2), -1);

  const auto small = SpreadMinutiae(14, 18);
  auto few = entries({small, small});
  // Samples of 14 minutiae return -3, which is kept apart from the -1 of a mismatch or of bad
  // arguments.
  EXPECT_EQ(ridgematchSelectMinutiae(few.data(), 2), -3);

  auto one = entries({base});
  EXPECT_EQ(ridgematchSelectMinutiae(one.data(), 1), -1);
  auto bad = entries({base, base});
  // Counts of 0, 61 and -1 in a single entry are refused by both ridgematchSelectMinutiae and
  // to6erabu.
  for (int count : {0, 61, -1}) {
    SCOPED_TRACE(count);
    bad[1].count = count;
    EXPECT_EQ(ridgematchSelectMinutiae(bad.data(), 2), -1);
    EXPECT_EQ(to6erabu(bad.data(), 2), -1);
  }
  EXPECT_EQ(ridgematchSelectMinutiae(nullptr, 2), -1);
}

// sho511low takes plain records and returns -1 for a refused count or a null pointer, where the
// scrambled entry points return 0 instead.
TEST_F(RidgematchTest, PlainEntriesRefuseBadCounts) {
  const auto t = SpreadMinutiae(30, 19);
  const auto p = Plain(t);
  std::vector<uint8_t> big(61 * 6);
  EXPECT_EQ(sho511low(p.data(), 30, p.data(), 30), 1);
  EXPECT_EQ(sho511low(p.data(), 30, big.data(), 61), -1);
  EXPECT_EQ(sho511low(nullptr, 30, p.data(), 30), -1);
  std::vector<uint8_t> copies[3] = {p, p, p};
  SampleEntry e[3] = {{copies[0].data(), 30}, {copies[1].data(), 30}, {copies[2].data(), 30}};
  EXPECT_EQ(to6erabu(e, 3), 0);
}

// sho511low scores its two templates alike whatever the verification before
// it compared: counts far apart, or 16-step directions.
TEST_F(RidgematchTest, PlainComparisonIgnoresTheVerificationBefore) {
  const auto a = SpreadMinutiae(30, 23);
  const auto pa = Plain(a), pb = Plain(Impression(a, 24, 3, 2));
  ridgematchAllowableRotate(1);
  ASSERT_EQ(sho511low(pa.data(), 30, pb.data(), 30), 1);
  const int alone = ridgematchGetScoreAfter();
  auto coarse = SpreadMinutiae(30, 25);
  // Reducing each direction modulo 16 gives 16-step directions, which a following plain comparison
  // must not inherit.
  for (MinutiaRecord& m : coarse) m.direction %= 16;
  struct Case {
    const char* name;
    std::vector<MinutiaRecord> x, y;
  };
  const Case cases[] = {{"counts 30 and 45", SpreadMinutiae(30, 26), SpreadMinutiae(45, 27)},
                        {"16-step directions", coarse, coarse}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decision of this verification is ignored; it runs only to leave its state behind for the
    // next comparison.
    Verify(c.x, c.y);
    ASSERT_EQ(sho511low(pa.data(), 30, pb.data(), 30), 1);
    EXPECT_EQ(ridgematchGetScoreAfter(), alone);
  }
}

// Templates of 0 or 1 minutiae, and the pair with counts 2 and 1, give 0 from sho511low, not the
// -1 that a count of 61 gives.
TEST_F(RidgematchTest, TemplatesOfNoneOrOneMinutiaMatchNothing) {
  const auto p = Plain(SpreadMinutiae(30, 20));
  const uint8_t lone[6] = {10, 0, 20, 0, 0, 0};
  struct Case {
    const uint8_t* a;
    int na;
    const uint8_t* b;
    int nb;
  };
  const Case cases[] = {{lone, 1, lone, 1}, {lone, 0, lone, 0}, {p.data(), 30, lone, 1}, {lone, 1, p.data(), 30},
                        {p.data(), 30, lone, 0}, {lone, 0, p.data(), 30}, {p.data(), 2, p.data(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.na) + " against " + std::to_string(c.nb));
    EXPECT_EQ(sho511low(c.a, c.na, c.b, c.nb), 0);
  }
  // Selection among samples with a single minutia each.
  std::vector<uint8_t> single[2] = {Scrambled(SpreadMinutiae(1, 21)), Scrambled(SpreadMinutiae(1, 22))};
  SampleEntry samples[2] = {{single[0].data(), 1}, {single[1].data(), 1}};
  EXPECT_EQ(ridgematchSelectMinutiae(samples, 2), -1);
}

TEST_F(RidgematchTest, ArbitraryRecordBytesNeverCrash) {
  std::mt19937 random(77);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // random() % 57 is 0 to 56, so counts fall in 4 to 60. That keeps every round past the count
    // check and into the comparison of the random bytes.
    const int na = 4 + static_cast<int>(random() % 57);
    int nb = 4 + static_cast<int>(random() % 57);
    std::vector<uint8_t> a(6 * na), b(6 * nb);
    for (auto& v : a) v = static_cast<uint8_t>(random());
    for (auto& v : b) v = static_cast<uint8_t>(random());
    if (round % 2) b = a, nb = na;  // identical garbage
    const int r = ridgematchVerifyMinutiae(a.data(), na, b.data(), nb);
    EXPECT_TRUE(r == 0 || r == 1) << r;
    EXPECT_GE(ridgematchGetScoreAfter(), 0);
  }
}

// No record is registered at the start; this holds only if every earlier test unregistered its
// own. Registering fills in defaults in words 12, 13 and 16. Set2 stores the record's words, and a
// later Get2 writes them back: word 12 returns to 1, while word 77 comes back as 0. The final call
// unregisters the record so that no dangling pointer to this stack object remains.
TEST_F(RidgematchTest, ProcWorkRecordRoundTrip) {
  ProcWorkRecord record{};
  EXPECT_EQ(fp_ProcWorkGet2(), nullptr);
  EXPECT_EQ(fp_ProcWorkAlloc2(&record), &record);
  EXPECT_EQ(fp_ProcWorkGet2(), &record);
  EXPECT_EQ(record.words[12], 60000);
  EXPECT_EQ(record.words[13], 42);
  EXPECT_EQ(record.words[16], 44);
  record.words[12] = 1;
  record.words[13] = 55;
  record.words[14] = 3;
  record.words[77] = 9;
  EXPECT_EQ(fp_ProcWorkSet2(), &record);
  record.words[12] = 0;
  fp_ProcWorkGet2();
  EXPECT_EQ(record.words[12], 1);
  EXPECT_EQ(record.words[13], 55);
  EXPECT_EQ(record.words[14], 3);
  EXPECT_EQ(record.words[77], 0);
  EXPECT_EQ(fp_ProcWorkAlloc2(nullptr), nullptr);
}

// Minutiae close together on one line agree with each other in every pair:
// the support step meets the most agreements a row can have.
TEST_F(RidgematchTest, MinutiaeCrowdedOnOneLineAreComparedWithinBounds) {
  // Points on a diagonal, so every pair lies on one line. Directions 0 and 4 fit 16 steps; 100 and
  // 200 need 256. With 60 points at step 3 the last point is at (197, 207). Only a result of 0 or
  // 1 is required.
  struct Case {
    const char* name;
    int count, step;
    uint8_t direction;
  };
  const Case cases[] = {{"16 steps, dense", 30, 1, 0},  {"256 steps, dense", 30, 1, 100},
                        {"16 steps, spaced", 60, 3, 4}, {"256 steps, spaced", 60, 3, 200},
                        {"few", 4, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MinutiaRecord> line;
    for (int i = 0; i < c.count; ++i)
      line.push_back({static_cast<uint16_t>(20 + c.step * i), static_cast<uint16_t>(30 + c.step * i), c.direction, 200});
    const int r = Verify(line, line);
    EXPECT_TRUE(r == 0 || r == 1) << r;
  }
}

// Words 17-46 and 47-76 give the two pairing arrays, which every
// verification clears to 0xFFFF, a match or not.
TEST_F(RidgematchTest, PairingArraysAreClearedByEveryVerification) {
  // The record is registered so that Get2 can copy the matcher's working words back into it after
  // each verification. Words 17 to 76 are pre-filled with a marker, so the check proves they were
  // rewritten.
  ProcWorkRecord record{};
  ASSERT_EQ(fp_ProcWorkAlloc2(&record), &record);
  const auto t = SpreadMinutiae(30, 4);
  struct Case {
    const char* name;
    std::vector<MinutiaRecord> b;
    int result;
  };
  const Case cases[] = {{"match", Impression(t, 5, 4, -3), 1}, {"no match", SpreadMinutiae(30, 77), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int w = 17; w <= 76; ++w) record.words[w] = 0x12345678;
    ASSERT_EQ(Verify(t, c.b), c.result);
    ASSERT_EQ(fp_ProcWorkGet2(), &record);
    for (int w = 17; w <= 76; ++w) EXPECT_EQ(static_cast<uint32_t>(record.words[w]), 0xFFFFFFFFu) << "word " << w;
    EXPECT_EQ(record.words[77], 0);
  }
  // Unregistering here keeps later tests from writing into this stack record.
  fp_ProcWorkAlloc2(nullptr);
}

}  // namespace
