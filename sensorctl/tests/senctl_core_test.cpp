// Sensor-control stages: OS codes, binding, the finger query's callback, the
// firmware version rules, the dust-check choice, cleaning and orientation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/os_code.h"
#include "osversion.h"
#include "senctl/bindings.h"
#include "senctl/capture.h"
#include "senctl/cleaning.h"
#include "senctl/feedback.h"
#include "senctl/firmware.h"
#include "senctl/image_tools.h"
#include "senctl/state.h"
#include "zynTANDEM_Sensor.h"

namespace {

TEST(OsCode, VersionsMapToCodes) {
  struct Case {
    int platform, major, minor, code;
  };
  // NT 4.0 and 3.51 both give 10, and unlisted minors such as 5.3 and 6.1 give 99. 7.2 gives 99,
  // but 10.0 gives −1. On 9x, 4.0, 4.10 and 4.90 give 1, 2 and 3, while 5.0 is unknown (−1).
  const Case cases[] = {
      {OS_PLATFORM_WIN32S, 3, 1, 0}, {OS_PLATFORM_WIN9X, 4, 0, 1},  {OS_PLATFORM_WIN9X, 4, 10, 2},
      {OS_PLATFORM_WIN9X, 4, 90, 3}, {OS_PLATFORM_WIN9X, 5, 0, -1}, {OS_PLATFORM_NT, 4, 0, 10},
      {OS_PLATFORM_NT, 3, 51, 10},   {OS_PLATFORM_NT, 5, 0, 11},    {OS_PLATFORM_NT, 5, 1, 12},
      {OS_PLATFORM_NT, 5, 2, 13},    {OS_PLATFORM_NT, 5, 3, 99},    {OS_PLATFORM_NT, 6, 0, 14},
      {OS_PLATFORM_NT, 6, 1, 99},    {OS_PLATFORM_NT, 10, 0, -1},   {OS_PLATFORM_NT, 7, 2, 99},
      {OS_PLATFORM_OTHER, 6, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.major << "." << c.minor);
    const OsVersionInfo v{c.platform, c.major, c.minor};
    osSetVersion(&v);
    EXPECT_EQ(sensorctl::GetOsCode(), c.code);
  }
  // A platform of −1 stands for a version that could not be read. The null call restores the
  // default version, whose code is 14.
  const OsVersionInfo unreadable{-1, 0, 0};
  osSetVersion(&unreadable);
  EXPECT_EQ(sensorctl::GetOsCode(), -1);
  osSetVersion(nullptr);
  EXPECT_EQ(sensorctl::GetOsCode(), 14);
}

TEST(Binding, OneMissingEntryFailsTheWholeLibrary) {
  const char* names[] = {"FPSZYN_GetDriverVersion", "FPSZYN_CheckSensorStatus", "FPSZYN_GetFPImage",
                         "FPSZYN_GetQueryFPImage",  "FPSZYN_GetFPImageEx",      "FPSZYN_GetQueryFPImageEx",
                         "FPSZYN_SetLED",           "FPSZYN_SensorPowerOn",     "FPSZYN_SensorPowerOff",
                         "FPSZYN_GetSensorInfo",    "FPSZYN_SetCaptureMode",    "FPSZYN_SetOpenMode",
                         "FPSZYN_BinarizeImage",    "FPSZYN_GetImageReconstruction"};
  void* slots[14];
  // The slots are filled with 0xAB bytes, so the null check after the failed bind proves every
  // slot was cleared, not just left as it was.
  std::memset(slots, 0xAB, sizeof(slots));
  // One missing name fails the whole bind, and all 14 slots come back null; no partial binding is
  // kept.
  EXPECT_FALSE(senctl::BindLibrary("SWIPEMISSING.DLL", names, slots, 14));
  for (void* slot : slots) EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(senctl::BindLibrary("SWIPECOMPLETE.DLL", names, slots, 14));
  for (void* slot : slots) EXPECT_NE(slot, nullptr);
  EXPECT_FALSE(senctl::BindLibrary("NOSUCHLIB.DLL", names, slots, 14));
}

TEST(FingerQuery, TwoFingerReportsInARowOrACompleteCapture) {
  struct Step {
    int code;
    uint32_t fingerState;
    int answer;
    int counter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Code 0 with finger state 101 counts a report, and a count of 2 answers 0 to stop. State 100,
  // code 2 and code 5 reset the count to 0. Code 4 answers 0 at once and sets the count to 2,
  // while codes 1, 3 and 7 leave the count as it is.
  const Case cases[] = {
      {"two finger reports", {{0, 101, 1, 1}, {0, 101, 0, 2}}},
      {"interrupted", {{0, 101, 1, 1}, {0, 100, 1, 0}, {0, 101, 1, 1}}},
      {"no finger report", {{0, 101, 1, 1}, {2, 0, 1, 0}, {0, 101, 1, 1}}},
      {"capture complete", {{4, 0, 0, 2}}},
      {"code 5 resets", {{0, 101, 1, 1}, {0, 101, 0, 2}, {5, 0, 1, 0}}},
      {"other codes keep the count", {{0, 101, 1, 1}, {1, 0, 1, 1}, {3, 0, 1, 1}, {0, 101, 0, 2}, {7, 0, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter lives in the shared senctl state, so it is zeroed before each case.
    senctl::S().queryCounter = 0;
    for (const Step& step : c.steps) {
      // Only the third field, the finger state, varies between steps.
      FingerPositionRecord position{1, 0, step.fingerState, 0, 0, 0, 0};
      EXPECT_EQ(senctl::FingerQueryCallback(step.code, &position), step.answer);
      EXPECT_EQ(senctl::S().queryCounter, step.counter);
    }
  }
}

TEST(Firmware, VersionInTheConfigurationText) {
  struct Case {
    const char* text;
    bool current;
  };
  // The number after "ver " must reach 3.70. The minor is two characters read as a number, so
  // "3.7" reads as 3.07 and fails. "zynTANDEM: ver 3.80" fails because its first token,
  // "zynTANDEM", holds no version.
  const Case cases[] = {
      {"zynTANDEM ver 3.70: sensor", true},   {"zynTANDEM ver 3.69: sensor", false},
      {"zynTANDEM ver 4.05", true},           {"zynTANDEM version 3.70", false},
      {"zynTANDEM: ver 3.80", false},         {"zyn ver 3.7", false},
      {" ver 3.7x", false},                   {"", false},
      {"ver 3.70", false},                    {"a ver 9.99:", true},
      // The two minor characters are read as a number the C library's way:
      // a leading blank is skipped, a non-digit ends the number (nothing: 0).
      {"zyn ver 4. 9", true},                 {"zyn ver 4.x0", true},
      {"zyn ver 3. 9", false},                {"zyn ver x.99", false},
      // The text is the first token between colons: leading colons are skipped.
      {"::zynTANDEM ver 3.70: sensor", true}, {":zyn ver 3.69", false},
      {":::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The length passed includes the terminating NUL.
    EXPECT_EQ(senctl::FirmwareIsCurrent(c.text, static_cast<int>(std::strlen(c.text) + 1)), c.current);
  }
  // A text without a NUL is read only up to the buffer's end.
  std::vector<char> unterminated(512, 'v');
  EXPECT_FALSE(senctl::FirmwareIsCurrent(unterminated.data(), 512));
}

TEST(Firmware, ReenumerationAsksTheDeviceFacility) {
  EXPECT_TRUE(senctl::ReenumerateDevices());
}

TEST(DustCheck, DriverVersionChoosesTheCheck) {
  struct Case {
    const char* version;
    bool shortCheck;
  };
  // The short check applies from 1.3.1.0000 upward. A three-field "1.3.1" and unreadable text both
  // select the full check.
  const Case cases[] = {{"1.3.1.0000", true}, {"1.3.0.0000", false}, {"2.0.0.0000", true},
                        {"1.3.1", false},     {"Unknwon", false},     {"1.9.9.9999", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(senctl::ShortSwipeDustCheck(c.version), c.shortCheck);
  }
}

// The images are kept on the heap; src is the input, dst the cleaned output and clean the running
// clean image.
struct Cleaning : ::testing::Test {
  std::unique_ptr<SensorImage> src = std::make_unique<SensorImage>();
  std::unique_ptr<SensorImage> dst = std::make_unique<SensorImage>();
  std::unique_ptr<SensorImage> clean = std::make_unique<SensorImage>();
};

TEST_F(Cleaning, WhiteFrameHasNoFingerAndLeavesTheCleanImageWhite) {
  senctl::Fill(*src, 255);
  senctl::Fill(*clean, 255);
  senctl::CleanResult result;
  // An all-white frame returns 255 (the mean, as RemoveBackground's result suggests), and finds no
  // finger.
  EXPECT_EQ(senctl::CleanImage(*src, *dst, *clean, &result), 255);
  EXPECT_EQ(result.found, 0);
  for (uint8_t v : clean->pixels) ASSERT_EQ(v, 255);
}

TEST_F(Cleaning, RidgesAreAFinger) {
  // Diagonal bands 4 pixels wide alternate between 60 and 200, with a period of 8 along r + c.
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 256; ++c) src->pixels[r * 256 + c] = ((r + c) / 4) % 2 ? 60 : 200;
  senctl::Fill(*clean, 255);
  senctl::CleanResult result;
  senctl::CleanImage(*src, *dst, *clean, &result);
  EXPECT_EQ(result.found, 1);
  EXPECT_LT(result.dark, 200);
}

TEST_F(Cleaning, BackgroundRemovalKeepsRidgesDark) {
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 256; ++c) src->pixels[r * 256 + c] = (r / 5) % 2 ? 80 : 190;
  senctl::CleanResult result;
  const int mean = senctl::RemoveBackground(*src, *dst, 1, 1, &result);
  EXPECT_EQ(mean, (80 + 190) / 2);
  EXPECT_EQ(result.found, 1);
  // Inner rows keep their ridge/valley order.
  const int ridge = dst->pixels[147 * 256 + 128], valley = dst->pixels[152 * 256 + 128];  // src 80 and 190
  EXPECT_LT(ridge, valley);
}

TEST(Orientation, RowsReversedOrMirrored) {
  auto raw = std::make_unique<SensorImage>();
  auto image = std::make_unique<SensorImage>();
  // A gradient is laid down, then the first row's two end pixels are marked 1 and 2.
  for (int i = 0; i < 256 * 300; ++i) raw->pixels[i] = static_cast<uint8_t>(i * 7 / 256);
  raw->pixels[0] = 1;
  raw->pixels[255] = 2;
  // Without the flag, the rows are reversed and the columns kept, so raw row 0 lands on row 299.
  senctl::Orient(*raw, *image, false);
  EXPECT_EQ(image->pixels[299 * 256 + 0], 1);
  EXPECT_EQ(image->pixels[299 * 256 + 255], 2);
  // With the flag, the rows are kept and the columns mirrored.
  senctl::Orient(*raw, *image, true);
  EXPECT_EQ(image->pixels[255], 1);
  EXPECT_EQ(image->pixels[0], 2);
}

}  // namespace
namespace {
TEST_F(Cleaning, EvenDarkFrameHasNoFinger) {
  // The pixels cycle through 38 to 42. The same image is passed as both the output and the clean
  // image.
  for (int i = 0; i < 256 * 300; ++i) src->pixels[i] = static_cast<uint8_t>(38 + i % 5);
  senctl::CleanResult result;
  senctl::CleanImage(*src, *clean, *clean, &result);
  int64_t sum = 0;
  for (uint8_t v : clean->pixels) sum += v;
  EXPECT_EQ(result.found, 0);
  // An integer mean of bytes can only reach 255 when every pixel is 255.
  EXPECT_EQ(sum / (256 * 300), 255);  // the background is evened out to white
}
}  // namespace

namespace {
TEST(BoxMeans, AgreeWithLocalMean) {
  auto image = std::make_unique<SensorImage>();
  // The hash gives an uneven pattern, so that box sums which are off by one would show.
  for (int i = 0; i < 256 * 300; ++i) image->pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  const auto means = std::make_unique<senctl::BoxMeans>(*image);
  // Points run 3 pixels past each edge, so the precomputed means must treat the border the same
  // way LocalMean does, for box sizes 4 and 6.
  for (int k : {4, 6})
    for (int y = -3; y < 305; y += 7)
      for (int x = -3; x < 260; x += 5) ASSERT_EQ(means->Mean(x, y, k), senctl::LocalMean(x, y, k, *image)) << x << "," << y;
}
}  // namespace
