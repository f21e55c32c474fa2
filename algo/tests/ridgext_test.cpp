// The exports of the extraction library on a real print and on malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/scramble.h"
#include "fvc_images.h"
#include "plat/library.h"
#include "ridgext.h"

namespace {

// Fixture that loads one real print into print_ before each test. Passing -1 for all three device
// thresholds makes them reload from the settings. It then selects swipe mode S1. TearDown repeats
// this, which also undoes any overwrite of print_.
class RidgextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ridge::testing::LoadSensorImage(ridge::testing::FvcFolder() + "/DB1_B/104_1.tif", print_));
    int defaults[3] = {-1, -1, -1};
    ASSERT_EQ(0, ridgextChangeDevThreshold(&defaults[0], &defaults[1], &defaults[2]));
    ridgextInit(SENSOR_FLAG_SWIPE_S1);
  }
  void TearDown() override { SetUp(); }

  // xtrtk10 allocates the records and returns their count. They are copied out before xtrfree,
  // which is called even on failure because the pointer is then null.
  std::vector<MinutiaRecord> Extract() {
    MinutiaRecord* records = nullptr;
    const int n = xtrtk10(&print_, &records);
    std::vector<MinutiaRecord> out;
    if (n > 0) out.assign(records, records + n);
    xtrfree(records);
    return out;
  }

  // Reading the output as MinutiaRecord values assumes 6-byte records, as SameRecords also does.
  static std::vector<MinutiaRecord> Unscramble(const uint8_t* tmpl, int n) {
    std::vector<MinutiaRecord> plain(n);
    ridge::UnscrambleTemplate(tmpl, reinterpret_cast<uint8_t*>(plain.data()), 6 * n, ridge::kDefaultTemplateKey);
    return plain;
  }

  SensorImage print_;
};

bool SameRecords(const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 6 * a.size()) == 0;
}

// On return the pointers hold the values in force, in the order first, second and third: 34, 24
// and 12.
TEST_F(RidgextTest, DefaultThresholdsComeBackFromTheSettings) {
  int values[3] = {-1, -1, -1};
  EXPECT_EQ(0, ridgextChangeDevThreshold(&values[0], &values[1], &values[2]));
  EXPECT_EQ(values[0], 34);
  EXPECT_EQ(values[1], 24);
  EXPECT_EQ(values[2], 12);
}

// Null image, null output and max outside 20 to 60 all give -2, and none of them writes to the
// output. records is preset to a non-null value to show that xtrtk10 nulls it on refusal.
TEST_F(RidgextTest, BadArgumentsAreRefused) {
  std::vector<uint8_t> out(360, 0xAB);
  struct Case {
    const char* name;
    const SensorImage* image;
    uint8_t* out;
    int max;
  };
  const Case cases[] = {{"no image", nullptr, out.data(), 60},
                        {"no output", &print_, nullptr, 60},
                        {"max 19", &print_, out.data(), 19},
                        {"max 61", &print_, out.data(), 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ridgextGetMinutiae(c.image, c.out, c.max), -2);
  }
  EXPECT_EQ(std::vector<uint8_t>(360, 0xAB), out);
  MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
  EXPECT_EQ(xtrtk10(nullptr, &records), -2);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(xtrtk10(&print_, nullptr), -2);
  EXPECT_EQ(xtrfree(nullptr), 1);
}

TEST_F(RidgextTest, UniformImagesFailExtraction) {
  for (uint8_t grey : {uint8_t(255), uint8_t(0), uint8_t(128)}) {
    SCOPED_TRACE(int(grey));
    auto image = std::make_unique<SensorImage>();
    std::memset(image->pixels, grey, sizeof image->pixels);
    MinutiaRecord* records = reinterpret_cast<MinutiaRecord*>(1);
    EXPECT_EQ(xtrtk10(image.get(), &records), -4);
    EXPECT_EQ(records, nullptr);
    std::vector<uint8_t> out(360, 0xAB);
    EXPECT_EQ(ridgextGetMinutiae(image.get(), out.data(), 60), -4);
    EXPECT_EQ(std::vector<uint8_t>(360, 0xAB), out);
  }
}

// Rounds 0 to 2 are pure noise; rounds 3 to 5 are stripes plus noise/8. Example, round 3: at
// (0,0), (0+0)/5 = 0 gives 220; at (2,0), 8/5 = 1 gives 30. Adding at most 31 keeps every pixel
// below 256. The result is either -4, with no records, or a count from 4 to 60.
TEST_F(RidgextTest, NoiseAndStripesGiveACountOrMinusFour) {
  std::mt19937 random(5);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto image = std::make_unique<SensorImage>();
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 256; ++x) {
        const int noise = static_cast<int>(random() % 256);
        const int stripes = ((x * (round + 1) + y * round) / 5) % 2 ? 30 : 220;
        image->pixels[y * 256 + x] = static_cast<uint8_t>(round < 3 ? noise : (stripes + noise / 8) % 256);
      }
    MinutiaRecord* records = nullptr;
    const int n = xtrtk10(image.get(), &records);
    EXPECT_TRUE(n == -4 || (n >= 4 && n <= 60)) << n;
    EXPECT_EQ(records == nullptr, n < 0);
    xtrfree(records);
  }
}

// At least 21 records are needed for the cut to matter. Twenty records fill bytes 0 to 119, so the
// marker must survive from byte 120 on, and the kept records must be the first 20 in order.
TEST_F(RidgextTest, GetMinutiaeCutsToMaxAndWritesOnlyThat) {
  const std::vector<MinutiaRecord> all = Extract();
  ASSERT_GT(all.size(), 20u);
  std::vector<uint8_t> out(360, 0xAB);
  ASSERT_EQ(ridgextGetMinutiae(&print_, out.data(), 20), 20);
  for (size_t i = 120; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
  EXPECT_TRUE(SameRecords(Unscramble(out.data(), 20), std::vector<MinutiaRecord>(all.begin(), all.begin() + 20)));
}

// sub is set to 24, the default of the second threshold, so the retry that ridgextGetMinutiae
// makes with it should reproduce this earlier extraction. xtrtk10 itself does not retry.
TEST_F(RidgextTest, SecondAttemptWithSubThresholdOutsideSwipeMode) {
  int sub = 24;
  ridgextInit(SENSOR_FLAG_CARD);
  ASSERT_EQ(0, ridgextChangeDevThreshold(nullptr, nullptr, &sub));
  const std::vector<MinutiaRecord> atSub = Extract();
  ASSERT_FALSE(atSub.empty());
  // A threshold that leaves no foreground makes the first attempt fail.
  int kus = 250;
  ASSERT_EQ(0, ridgextChangeDevThreshold(nullptr, &kus, nullptr));
  EXPECT_TRUE(Extract().empty());
  std::vector<uint8_t> out(360);
  const int n = ridgextGetMinutiae(&print_, out.data(), 60);
  ASSERT_EQ(n, static_cast<int>(atSub.size()));
  EXPECT_TRUE(SameRecords(Unscramble(out.data(), n), atSub));
  EXPECT_TRUE(Extract().empty()) << "THRESHOLD_KUS is back after the call";

  // In swipe mode the first threshold applies, so setting it to 250 makes the first attempt fail.
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  int threshold = 250;
  ASSERT_EQ(0, ridgextChangeDevThreshold(&threshold, nullptr, nullptr));
  EXPECT_EQ(ridgextGetMinutiae(&print_, out.data(), 60), -4) << "no second attempt in swipe mode";
}

// A single bad value (-2) refuses the whole exchange with -1, and the good 34 is not applied
// either. ridgextSetDevThreshold accepts 0 and 1 and refuses 2 and -1; 0 reloads from the
// settings.
TEST_F(RidgextTest, ThresholdExchangeIsAllOrNothing) {
  int threshold = 250;
  ASSERT_EQ(0, ridgextChangeDevThreshold(&threshold, nullptr, nullptr));
  ASSERT_TRUE(Extract().empty());
  int good = 34, bad = -2;
  EXPECT_EQ(ridgextChangeDevThreshold(&good, &bad, nullptr), -1);
  EXPECT_TRUE(Extract().empty()) << "THRESHOLD stayed 250";
  EXPECT_EQ(ridgextSetDevThreshold(2), -1);
  EXPECT_EQ(ridgextSetDevThreshold(-1), -1);
  EXPECT_TRUE(Extract().empty());
  EXPECT_EQ(ridgextSetDevThreshold(0), 0);
  EXPECT_FALSE(Extract().empty()) << "THRESHOLD re-read from the settings";
  EXPECT_EQ(ridgextSetDevThreshold(1), 0);
}

TEST_F(RidgextTest, SwipeModeWithoutSensorControlCropsTheInputItself) {
  // Where sensor control sits beside the library, swipe images are cleared first.
  if (plat::Library::Open("SENCTL.DLL", reinterpret_cast<const void*>(&ridgextInit)).IsOpen())
    GTEST_SKIP() << "sensor control is installed beside ridgext";
  const std::vector<MinutiaRecord> swipe = Extract();
  ridgextInit(0);
  int kus = 34;
  ASSERT_EQ(0, ridgextChangeDevThreshold(nullptr, &kus, nullptr));
  EXPECT_TRUE(SameRecords(Extract(), swipe));
}

// The int outputs of the clearing call are not checked. The cleared image replaces print_, so mode
// 0 with the swipe family's threshold must then give the swipe template.
TEST_F(RidgextTest, SwipeModeWithSensorControlExtractsTheClearedImage) {
  // Sensor control beside the library: a swipe image is first cleared by its
  // background removal, so the template is that of the cleared image.
  plat::Library senctl = plat::Library::Open("SENCTL.DLL", reinterpret_cast<const void*>(&ridgextInit));
  if (!senctl.IsOpen()) GTEST_SKIP() << "no sensor control beside ridgext";
  using ClearFn = int (*)(int, const SensorImage*, SensorImage*, int*, int*, int*, int*);
  const auto clear = senctl.Bind<ClearFn>("senctlBackGroundClear");
  ASSERT_NE(clear, nullptr);
  const std::vector<MinutiaRecord> swipe = Extract();
  ASSERT_FALSE(swipe.empty());

  auto cleared = std::make_unique<SensorImage>();
  int mean = 0, dark = 0, background = 0, found = 0;
  clear(1, &print_, cleared.get(), &mean, &dark, &background, &found);
  ASSERT_NE(0, std::memcmp(cleared->pixels, print_.pixels, sizeof print_.pixels)) << "clearing changed nothing";
  std::memcpy(print_.pixels, cleared->pixels, sizeof print_.pixels);
  ridgextInit(0);
  int kus = 34;  // the swipe family's threshold, for the comparison in mode 0
  ASSERT_EQ(0, ridgextChangeDevThreshold(nullptr, &kus, nullptr));
  EXPECT_TRUE(SameRecords(Extract(), swipe));
}

// Each thread writes only its own element of results. Each thread's output must equal the
// single-thread result, which shows that concurrent extractions do not disturb one another.
TEST_F(RidgextTest, TwoThreadsExtractingAtOnceAgreeWithOneAlone) {
  const std::vector<MinutiaRecord> alone = Extract();
  ASSERT_FALSE(alone.empty());
  std::vector<MinutiaRecord> results[4];
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = Extract(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(SameRecords(r, alone));
}

// Slots 0, 1, 5 and 6 receive buffers of 300 rows by 256 columns, pre-filled with 77. All slots
// are unregistered before the checks so that no later extraction writes into these vectors. In
// slots 0, 1 and 5, the six rows at the top and at the bottom must hold 0 in slot 0 and 255 in the
// others, and the rows between must be binary with more than 1000 ones.
TEST_F(RidgextTest, ViewSlotsReceiveTheIntermediateImages) {
  std::vector<uint8_t> slots[7];
  for (int s : {0, 1, 5, 6}) {
    slots[s].assign(256 * 300, 77);
    fp_ViewImgAlloc(s, slots[s].data());
  }
  fp_ViewImgAlloc(7, slots[0].data());  // ignored
  ASSERT_FALSE(Extract().empty());
  for (int s : {0, 1, 5, 6}) fp_ViewImgAlloc(s, nullptr);
  for (int s : {0, 1, 5}) {
    SCOPED_TRACE(s);
    const uint8_t fill = s == 0 ? 0 : 255;
    for (int i = 0; i < 256 * 6; ++i) ASSERT_EQ(slots[s][i], fill);
    for (int i = 256 * 294; i < 256 * 300; ++i) ASSERT_EQ(slots[s][i], fill);
    int ones = 0;
    for (int i = 256 * 6; i < 256 * 294; ++i) {
      ASSERT_LE(slots[s][i], 1);
      ones += slots[s][i];
    }
    EXPECT_GT(ones, 1000);
  }
  // The default FILTER takes the enhancement path, which leaves slot 6 alone.
  EXPECT_EQ(slots[6], std::vector<uint8_t>(256 * 300, 77));
}

// Without a registered record, Get writes nothing. The radius is the double packed into ints 4 and
// 5, and another double sits in ints 6 and 7; both are moved with memcpy. Values 6.5, 12.45, 100
// and NaN are refused and leave 10.0 in place, while 12.0 is taken.
TEST_F(RidgextTest, ProcWorkRecordRoundTripAndRadiusBounds) {
  int32_t values[10];
  std::fill(values, values + 10, 0x11111111);
  fp_ProcWorkGet(values);
  EXPECT_EQ(values[0], 0x11111111) << "nothing written without a record";
  ProcWorkRecord record{};
  fp_ProcWorkAlloc(&record);
  auto set = [&](double radius) {
    int32_t v[10] = {1, 2, -3, 4, 0, 0, 0, 0, 1000, 500};
    std::memcpy(v + 4, &radius, 8);
    const double d = 6.5;
    std::memcpy(v + 6, &d, 8);
    fp_ProcWorkSet(v);
  };
  auto radius = [&] {
    int32_t v[10] = {};
    fp_ProcWorkGet(v);
    double r;
    std::memcpy(&r, v + 4, 8);
    return r;
  };
  set(10.0);
  EXPECT_EQ(record.words[0], 1);
  EXPECT_EQ(record.words[1], 2);
  int32_t v[10] = {};
  fp_ProcWorkGet(v);
  EXPECT_EQ(v[2], -3);
  EXPECT_EQ(v[3], 4);
  EXPECT_EQ(v[8], 1000);
  EXPECT_EQ(v[9], 500);
  double d;
  std::memcpy(&d, v + 6, 8);
  EXPECT_EQ(d, 6.5);
  EXPECT_EQ(radius(), 10.0);
  for (double bad : {6.5, 12.45, 100.0, std::nan("")}) {
    SCOPED_TRACE(bad);
    set(bad);
    EXPECT_EQ(radius(), 10.0);
  }
  set(12.0);
  EXPECT_EQ(radius(), 12.0);
  // Unregistering keeps later tests from reaching this stack record.
  fp_ProcWorkAlloc(nullptr);
}

}  // namespace
