// The legacy extraction exports (xtrtk10_old, ridgextGetMinutiaeOld): the
// caller's image, the "EN" mark and the pre-filter set, the retry radius, the
// view slots, and end to end on the FVC 2002 sample prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/scramble.h"
#include "fvc_images.h"
#include "legacy/prefilter.h"
#include "ridgematch.h"
#include "ridgext.h"

namespace {

using Records = std::vector<MinutiaRecord>;

Records Old(const SensorImage& image) {
  MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
  const int n = xtrtk10_old(&image, &records);
  Records out;
  if (n > 0) out.assign(records, records + n);
  if (n < 0) {
    EXPECT_EQ(records, nullptr);
  }
  xtrfree(records);
  return out;
}

std::vector<uint8_t> Scrambled(const Records& r, size_t n) {
  std::vector<uint8_t> out(6 * n);
  ridge::ScrambleTemplate(reinterpret_cast<const uint8_t*>(r.data()), out.data(), out.size(), ridge::kDefaultTemplateKey);
  return out;
}

// Words of fp_ProcWorkSet: views, low, high, R, d, minimum labelled, minimum quality sum.
void SetWork(int views, int low, int high, double radius, double d, int minLabelled, int minQuality) {
  int32_t v[10] = {views, 0, low, high, 0, 0, 0, 0, minLabelled, minQuality};
  std::memcpy(v + 4, &radius, 8);
  std::memcpy(v + 6, &d, 8);
  fp_ProcWorkSet(v);
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    print_ = std::make_unique<SensorImage>();
    ASSERT_TRUE(ridge::testing::LoadSensorImage(ridge::testing::FvcFolder() + "/DB1_B/104_1.tif", *print_));
    ridgextInit(SENSOR_FLAG_SWIPE_S1);
    fp_ProcWorkAlloc(&record_);
    SetWork(0, -8, 8, 12.0, 8.0, 24696, 2040);
  }
  void TearDown() override {
    SetWork(0, -8, 8, 12.0, 8.0, 24696, 2040);
    fp_ProcWorkAlloc(nullptr);
    for (int s = 0; s < 7; ++s) fp_ViewImgAlloc(s, nullptr);
  }
  std::unique_ptr<SensorImage> print_;
  ProcWorkRecord record_{};
};

TEST_F(LegacyTest, BadArgumentsAreRefused) {
  std::vector<uint8_t> out(360, 0xAB);
  EXPECT_EQ(ridgextGetMinutiaeOld(nullptr, out.data(), 60), -2);
  EXPECT_EQ(ridgextGetMinutiaeOld(print_.get(), nullptr, 60), -2);
  EXPECT_EQ(ridgextGetMinutiaeOld(print_.get(), out.data(), 19), -2);
  EXPECT_EQ(ridgextGetMinutiaeOld(print_.get(), out.data(), 61), -2);
  EXPECT_EQ(out, std::vector<uint8_t>(360, 0xAB));
  MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
  EXPECT_EQ(xtrtk10_old(nullptr, &records), -2);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(xtrtk10_old(print_.get(), nullptr), -2);
}

TEST_F(LegacyTest, TheCallersImageStaysAndRecordsComeStrongestFirst) {
  const SensorImage before = *print_;
  const Records r = Old(*print_);
  EXPECT_EQ(0, std::memcmp(before.pixels, print_->pixels, sizeof before.pixels));
  ASSERT_GE(r.size(), 4u);
  // Quality-255 records at the head, nearest the centre first; then falling.
  size_t head = 0;
  while (head < r.size() && r[head].quality == 255) ++head;
  auto centre = [](const MinutiaRecord& m) { return std::abs(m.x - 128) + std::abs(m.y - 150); };
  for (size_t i = 1; i < head; ++i) EXPECT_LE(centre(r[i - 1]), centre(r[i]));
  for (size_t i = head + 1; i < r.size(); ++i) EXPECT_GE(r[i - 1].quality, r[i].quality);
  for (const MinutiaRecord& m : r) {
    EXPECT_LT(m.x, 256);
    EXPECT_LT(m.y, 300);
  }
}

TEST_F(LegacyTest, EnMarkSkipsThePrefilterAndTheDefaultSetIsBackAfterwards) {
  const Records plain = Old(*print_);
  ASSERT_GE(plain.size(), 20u);
  std::vector<uint8_t> out(360, 0);
  out[0] = 'E', out[1] = 'N';
  ASSERT_EQ(ridgextGetMinutiaeOld(print_.get(), out.data(), 20), 20);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 120), Scrambled(plain, 20));

  // Without the mark: the pre-filtered print with the pre-filter set.
  SetWork(0, -1, 1, 12.0, 0.0, 24696, 2040);
  auto filtered = std::make_unique<SensorImage>();
  ridge::legacy::Prefilter(print_->pixels, filtered->pixels, SENSOR_FLAG_SWIPE_S1);
  const Records expected = Old(*filtered);
  ASSERT_GE(expected.size(), 4u);
  const size_t k = std::min<size_t>(expected.size(), 60);
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(ridgextGetMinutiaeOld(print_.get(), out.data(), 60), int(k));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6 * k), Scrambled(expected, k));
  // The binarisation set is back to -8, 8, 8.0; the pre-filter set stays.
  EXPECT_EQ(0, std::memcmp(Old(*print_).data(), plain.data(), 6 * plain.size()));
  int32_t v[10] = {};
  fp_ProcWorkGet(v);
  double d;
  std::memcpy(&d, v + 6, 8);
  EXPECT_EQ(v[2], -1);
  EXPECT_EQ(v[3], 1);
  EXPECT_EQ(d, 0.0);
}

TEST_F(LegacyTest, AWeakResultFailsAfterTheRetryAndTheRadiusIsRestored) {
  SetWork(0, -8, 8, 12.0, 8.0, 24696, 1 << 30);
  MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
  EXPECT_EQ(xtrtk10_old(print_.get(), &records), -4);
  EXPECT_EQ(records, nullptr);
  std::vector<uint8_t> out(360, 0);
  EXPECT_EQ(ridgextGetMinutiaeOld(print_.get(), out.data(), 60), -4);
  int32_t v[10] = {};
  fp_ProcWorkGet(v);
  double r;
  std::memcpy(&r, v + 4, 8);
  EXPECT_EQ(r, 12.0);
  // A flat image fails with -3.
  auto flat = std::make_unique<SensorImage>();
  std::memset(flat->pixels, 128, sizeof flat->pixels);
  EXPECT_EQ(xtrtk10_old(flat.get(), &records), -3);
}

// A radius is installed unless its run or the retry's R + 1 would read past
// the binarisation's integral images (Ri below 7) or the probes' distance
// table (a circle point with |x| + |y| above 19: R + 1 from about 13.44 on).
// Every installed radius is run, with a minimum quality sum that forces the
// retry, so that both attempts' reads are checked (ASan in the debug build).
TEST_F(LegacyTest, EveryRadiusTheTablesServeIsInstalledAndRuns) {
  struct RadiusCase {
    double radius;
    bool installed;
    int result;  // of xtrtk10_old at the radius in force
  };
  const RadiusCase cases[] = {
      {-1.0, true, -2},    // no probe circle: the set-up ends the run
      {0.6, true, -2},     // N = trunc(0.6 x pi/2) = 0
      {-1e300, true, -2},  // far below any integer: still no circle
      {6.5, false, -4},    // Ri 6: the window starts past the integral images
      {6.6, true, -3},     // Ri 7: a window of one pixel, no variance, nothing labelled
      {7.9, true, -3},     // Ri 8: likewise
      {12.4, true, -4},    // the retry's 13.4 keeps within the table
      {12.45, false, -4},  // the retry's 13.45 does not
      {12.5, false, -4},
      {100.0, false, -4},
      {std::nan(""), false, -4},
      {INFINITY, false, -4},
  };
  for (const RadiusCase& c : cases) {
    SCOPED_TRACE(c.radius);
    SetWork(0, -8, 8, 12.0, 8.0, 24696, 2040);
    SetWork(0, -8, 8, c.radius, 8.0, 24696, 1 << 30);
    int32_t v[10] = {};
    fp_ProcWorkGet(v);
    double r;
    std::memcpy(&r, v + 4, 8);
    if (c.installed)
      EXPECT_EQ(r, c.radius);
    else
      EXPECT_EQ(r, 12.0);
    MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
    EXPECT_EQ(xtrtk10_old(print_.get(), &records), c.result);
    EXPECT_EQ(records, nullptr);
  }
}

TEST_F(LegacyTest, ViewSlotsOnlyWhenTheRecordAsksForThem) {
  std::vector<uint8_t> slots[7];
  for (int s = 0; s < 7; ++s) {
    slots[s].assign(256 * 300, 77);
    fp_ViewImgAlloc(s, slots[s].data());
  }
  ASSERT_FALSE(Old(*print_).empty());
  for (int s = 0; s < 7; ++s) EXPECT_EQ(slots[s], std::vector<uint8_t>(256 * 300, 77)) << "word 0 is 0";
  SetWork(1, -8, 8, 12.0, 8.0, 24696, 2040);
  ASSERT_FALSE(Old(*print_).empty());
  for (int s : {2, 3, 4}) EXPECT_EQ(slots[s], std::vector<uint8_t>(256 * 300, 77)) << s;
  EXPECT_NE(0, std::memcmp(slots[6].data(), print_->pixels, 256 * 300)) << "smoothed";
  for (int s : {0, 1, 5}) {
    SCOPED_TRACE(s);
    int labelled = 0;
    for (uint8_t v : slots[s]) {
      ASSERT_LE(v, 2);
      labelled += v != 1;
    }
    EXPECT_GT(labelled, 1000);
  }
}

TEST(LegacyFvc, PrintsExtractToFourToSixtyMinutiaeDeterministically) {
  const std::vector<ridge::testing::Print> prints = ridge::testing::LoadPrints(2);
  ASSERT_EQ(prints.size(), 40u);
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  int failures = 0, total = 0;
  struct Extracted {
    const ridge::testing::Print* print;
    std::vector<uint8_t> tmpl;
    int count;
  };
  std::vector<Extracted> all;
  for (const auto& p : prints) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> first(360, 0), second(360, 0);
    const int n = ridgextGetMinutiaeOld(&p.image, first.data(), 60);
    ASSERT_EQ(n, ridgextGetMinutiaeOld(&p.image, second.data(), 60));
    EXPECT_EQ(first, second);
    std::printf("%s:%d ", p.name.c_str(), n);
    if (n < 0) {
      ++failures;
      EXPECT_TRUE(n == -3 || n == -4) << n;
      continue;
    }
    total += n;
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 60);
    all.push_back({&p, first, n});
  }
  // The templates match: impressions of one finger more often than first
  // impressions of different fingers of one set.
  ridgematchSecurityLevel(3);
  int genuine = 0, genuineMatches = 0, impostor = 0, impostorMatches = 0;
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) {
      const auto &a = *all[i].print, &b = *all[j].print;
      const bool same = a.finger == b.finger;
      if (!same && (a.name.back() != '1' || b.name.back() != '1' || a.name[2] != b.name[2])) continue;
      const int r = ridgematchVerifyMinutiae(all[i].tmpl.data(), all[i].count, all[j].tmpl.data(), all[j].count);
      ASSERT_GE(r, 0);
      (same ? genuine : impostor) += 1;
      (same ? genuineMatches : impostorMatches) += r;
    }
  std::printf("level 3: genuine %d/%d, impostor %d/%d\n", genuineMatches, genuine, impostorMatches, impostor);
  EXPECT_GT(genuineMatches * impostor, impostorMatches * genuine);
  std::printf("\nfailures %d of %zu, mean count %.1f\n", failures, prints.size(),
              failures < int(prints.size()) ? double(total) / (prints.size() - failures) : 0.0);
  EXPECT_LE(failures, 4);
}

}  // namespace
