// The scanner manager stand-in: counted initialisation, the scanner list,
// capture by callback on the manager's own thread, stops that hold, and
// refused arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "received.h"
#include "scanhubsim.h"

namespace {

using namespace scanhubtest;

// Each test begins and ends with hbSimReset, so scanners, fingers and answers set by one test do
// not carry over into the next.
class ScanHubStandIn : public ::testing::Test {
 protected:
  void SetUp() override { hbSimReset(); }
  void TearDown() override { hbSimReset(); }

  // ASSERT_EQ in a void helper returns only from the helper, so a failed attach does not end the
  // calling test.
  void Attach(std::vector<HbSimScanner> scanners) {
    ASSERT_EQ(hbSimSetScanners(scanners.data(), static_cast<int>(scanners.size())), HB_OK);
  }
  // Builds a default scanner whose id is copied with at most HB_MAX_ID characters, with the first
  // image after 10 ms and the given interval.
  static HbSimScanner Scanner(const char* id, int intervalMs = 20) {
    HbSimScanner s;
    hbSimDefaultScanner(&s);
    std::strncpy(s.id, id, HB_MAX_ID);
    s.firstImageMs = 10;
    s.intervalMs = intervalMs;
    return s;
  }
  static HbSimCounters Counters() {
    HbSimCounters c;
    hbSimGetCounters(&c);
    return c;
  }
};

// Two HbInitialize calls need two HbFinalize calls. The first finalise leaves the capture running,
// and only the second stops it, so the capturing counter goes from 1 to 0 and no image arrives in
// the 400 ms after.
TEST_F(ScanHubStandIn, InitialisationIsCountedAndTheLastFinaliseStopsCaptures) {
  EXPECT_EQ(HbGetScannerCount(), HB_NOT_INITIALIZED);
  EXPECT_EQ(HbFinalize(), HB_NOT_INITIALIZED);
  ASSERT_EQ(HbInitialize(), HB_OK);
  ASSERT_EQ(HbInitialize(), HB_OK);
  EXPECT_EQ(HbGetScannerCount(), 1) << "one simulated scanner when nothing else is configured";
  char id[80];
  ASSERT_EQ(HbGetScannerId(0, id, sizeof id), HB_OK);
  EXPECT_STREQ(id, "SIM-1");
  Received r;
  ASSERT_EQ(HbStartCapturing(id, &OnImage, &OnStatus, &r), HB_OK);
  EXPECT_EQ(HbFinalize(), HB_OK);
  EXPECT_EQ(Counters().capturing, 1) << "one reference is left";
  EXPECT_EQ(HbFinalize(), HB_OK);
  EXPECT_EQ(Counters().capturing, 0);
  const int seen = r.images;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(r.images, seen) << "no image after the last finalise";
}

// Scanner index 1, the one with id 22, gets a 2 by 2 finger, so the delivered width is 2. Images
// must arrive on a thread other than the test's, and a second stop answers HB_NOT_CAPTURING.
TEST_F(ScanHubStandIn, ImagesArriveOnTheManagersThreadUntilStopped) {
  Attach({Scanner("11"), Scanner("22")});
  const uint8_t finger[4] = {1, 2, 3, 4};
  ASSERT_EQ(hbSimSetFinger(1, finger, 2, 2), HB_OK);
  ASSERT_EQ(HbInitialize(), HB_OK);
  ASSERT_EQ(HbGetScannerCount(), 2);
  Received r;
  ASSERT_EQ(HbStartCapturing("22", &OnImage, &OnStatus, &r), HB_OK);
  EXPECT_EQ(HbStartCapturing("22", &OnImage, &OnStatus, &r), HB_ALREADY_CAPTURING);
  ASSERT_TRUE(WaitFor([&] { return r.images >= 3; }));
  EXPECT_EQ(HbStopCapturing("22"), HB_OK);
  const int seen = r.images;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.images, seen) << "a stop holds once it returned";
  EXPECT_EQ(HbStopCapturing("22"), HB_NOT_CAPTURING);
  EXPECT_FALSE(r.onCallerThread);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.ids.front(), "22");
  EXPECT_EQ(r.width, 2);
  EXPECT_EQ(r.resolution, 500);
  EXPECT_EQ(HbFinalize(), HB_OK);
}

// The scripted unplug at 100 ms comes long before the first image at 5000 ms. So the test sees the
// unplug event with the count at 0, then the plug after hbSimPlug with the count back at 1, and no
// image at all.
TEST_F(ScanHubStandIn, UnpluggedScannerIsReportedAndLeavesTheList) {
  HbSimScanner s = Scanner("7");
  s.unplugAfterMs = 100;
  s.firstImageMs = 5000;
  Attach({s});
  ASSERT_EQ(HbInitialize(), HB_OK);
  Received r;
  ASSERT_EQ(HbStartCapturing("7", &OnImage, &OnStatus, &r), HB_OK);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(r.mutex);
    return !r.statuses.empty();
  }));
  EXPECT_EQ(HbGetScannerCount(), 0);
  EXPECT_EQ(hbSimPlug(0, 1), HB_OK);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(r.mutex);
    return r.statuses.size() == 2;
  }));
  EXPECT_EQ(HbGetScannerCount(), 1);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.statuses, (std::vector<int>{HB_EVENT_UNPLUGGED, HB_EVENT_PLUGGED}));
  EXPECT_EQ(r.images, 0);
}

TEST_F(ScanHubStandIn, BadArgumentsAreRefused) {
  Attach({Scanner("123456789")});
  // Checked before HbInitialize, so the answer is HB_NOT_INITIALIZED even though the arguments
  // would pass.
  EXPECT_EQ(HbStartCapturing("123456789", &OnImage, nullptr, nullptr), HB_NOT_INITIALIZED);
  ASSERT_EQ(HbInitialize(), HB_OK);
  char small[5];
  struct Case {
    const char* name;
    int answer, expected;
  };
  // Each answer is computed as the array is built, in order, after HbInitialize. The short buffer
  // fails because the nine-character id plus its NUL does not fit in five bytes.
  const Case cases[] = {
      {"id into a short buffer", HbGetScannerId(0, small, sizeof small), HB_INVALID_ARGUMENT},
      {"id into no buffer", HbGetScannerId(0, nullptr, 80), HB_ARGUMENT_NULL},
      {"index past the list", HbGetScannerId(1, small, sizeof small), HB_INVALID_ARGUMENT},
      {"negative index", HbGetScannerId(-1, small, sizeof small), HB_INVALID_ARGUMENT},
      {"start without id", HbStartCapturing(nullptr, &OnImage, nullptr, nullptr), HB_ARGUMENT_NULL},
      {"start without callback", HbStartCapturing("123456789", nullptr, nullptr, nullptr), HB_ARGUMENT_NULL},
      {"start an unknown id", HbStartCapturing("1", &OnImage, nullptr, nullptr), HB_INVALID_ARGUMENT},
      {"stop without id", HbStopCapturing(nullptr), HB_ARGUMENT_NULL},
      {"stop an idle scanner", HbStopCapturing("123456789"), HB_NOT_CAPTURING},
      {"too many scanners", hbSimSetScanners(nullptr, HBSIM_MAX_SCANNERS + 1), HB_INVALID_ARGUMENT},
      {"finger too large", hbSimSetFinger(0, reinterpret_cast<const uint8_t*>(small), 2000, 1), HB_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
  // A scripted initialise failure leaves the reference count at the one taken by the earlier
  // successful HbInitialize.
  hbSimSetInitializeAnswer(HB_OUT_OF_MEMORY);
  EXPECT_EQ(HbInitialize(), HB_OUT_OF_MEMORY);
  EXPECT_EQ(Counters().references, 1);
}

// The callback stops its own capture from the capture's thread. The stop must return without
// waiting for that thread, and at a 5 ms interval no second call may follow within 100 ms.
TEST_F(ScanHubStandIn, StopFromInsideTheCallbackEndsWithoutWaitingForItself) {
  Attach({Scanner("5", 5)});
  ASSERT_EQ(HbInitialize(), HB_OK);
  // Static, so the captureless lambda, which converts to a plain function pointer, can reach it.
  // It is reset because it outlives each run.
  static std::atomic<int> calls{0};
  calls = 0;
  auto stopInside = [](const char* id, int, int, uint8_t*, int, void*) {
    ++calls;
    HbStopCapturing(id);
  };
  ASSERT_EQ(HbStartCapturing("5", stopInside, nullptr, nullptr), HB_OK);
  ASSERT_TRUE(WaitFor([] { return calls >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Counters().capturing, 0);
}

}  // namespace
