// The AES2501 swipe sensor through the C interface, over the simulated
// ATSC63 library: swipes cut from a sample print come back as that print,
// notifications in order, stops, time-outs, failures, white swipes,
// unplugging, swipes longer than the buffers and message boxes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ATSC63.h"
#include "api_support.h"
#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/profile.h"
#include "plat/prompt.h"
#include "prints.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

using fp_testing::PumpUntil;

constexpr int kW = 224, kH = 400;

class Aes2501 : public ::testing::Test {
 protected:
  void SetUp() override {
    atSimSetScript(nullptr);
    atSimSetPrint(nullptr, 0, 0);
  }
  void TearDown() override {
    atSimSetScript(nullptr);
    atSimSetPrint(nullptr, 0, 0);
  }
  static ATSimScript Script() {
    ATSimScript script;
    atSimDefaultScript(&script);
    return script;
  }
  static void Use(const ATSimScript& script) { atSimSetScript(&script); }
};

// A window that records every message from 2000 on, as the event it stands for.
struct EventWindow {
  std::vector<uint32_t> events;
  plat::Hwnd hwnd = 0;
  EventWindow() {
    hwnd = plat::CreateWindow({"HollisAesEvents", "events"}, [this](plat::Hwnd h, uint32_t m, plat::WParam w,
                                                                   plat::LParam l) {
      if (m >= 2000 && m < 2020) {
        events.push_back(m - 2000);
        return plat::LResult(0);
      }
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~EventWindow() { plat::DestroyWindow(hwnd); }
  // Registers the window for reads and has every event of `wanted` sent to it.
  void Listen(const Session& s, std::initializer_list<int> wanted) const {
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, hwnd, -1), 0);
    HoBioSDK_StopRead(s.handle);
    ASSERT_EQ(HoBioSDK_InitNotification(s.handle), 0);
    int32_t target = int32_t(hwnd);
    for (int event : wanted) ASSERT_EQ(HoBioSDK_AddNotification(s.handle, 0, event, 2000 + event, &target), 0);
  }
};

// A session of the sensor reading into a caller's image for a window.
struct Reading {
  Session s{HOBIO_SENSOR_AES2501, 0};
  Window window;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kW * kH, 0);
  HoBioImage image{kW, kH, 0, pixels.data()};
  // Reads the scripted swipe: the API's result at its end, or 1 when it did not start.
  int32_t Swipe(const ATSimScript& script) {
    atSimSetScript(&script);
    if (HoBioSDK_StartRead(s.handle, window.hwnd, -1) != 0) return 1;
    return ReadResult(s.handle, image);
  }
};

// Every message of the library is given back (the last one just after its read was reported).
bool AllMessagesReleased() {
  return PumpUntil([] {
    ATSimCounters counters;
    atSimGetCounters(&counters);
    return counters.outstanding == 0;
  });
}

int Ink(const std::vector<uint8_t>& pixels) {
  return int(std::count_if(pixels.begin(), pixels.end(), [](uint8_t p) { return p < 160; }));
}

TEST_F(Aes2501, SwipesComeBackAsThePrintWithTheirNotificationsInOrder) {
  const PrintImage print = LoadPrint("DB1_B", "101_1");
  atSimSetPrint(print.pixels.data(), print.record.width, print.record.height);
  Session s(HOBIO_SENSOR_AES2501, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  EventWindow window;
  window.Listen(s, {0, 1, 2, 4, 8});
  std::vector<uint8_t> pixels(kW * kH, 7);
  HoBioImage image{kW, kH, 0, pixels.data()};
  struct Case {
    const char* name;
    int upward, steps, stepCount, stillBefore, stillAfter;
  };
  for (const Case c : {Case{"down", 0, 3, 1, 0, 0}, Case{"up", 1, 3, 1, 0, 0},
                       Case{"down, changing speed, resting before and after", 0, 0, 5, 4, 35}}) {
    ATSimScript script = Script();
    script.upward = c.upward;
    script.top = 40;
    script.left = 98;
    script.slices = c.stepCount == 1 ? 100 : 50;
    script.stepCount = c.stepCount;
    const int varied[5] = {2, 5, 9, 4, 13};
    for (int i = 0; i < 5; ++i) script.steps[i] = c.stepCount == 1 ? c.steps : varied[i];
    script.stillBefore = c.stillBefore;
    script.stillAfter = c.stillAfter;
    script.timeoutMessages = 2;
    Use(script);
    int covered = 16;
    for (int i = 1; i < script.slices; ++i) covered += script.steps[(i - 1) % c.stepCount];
    ASSERT_LE(script.top + covered, print.record.height) << c.name;
    window.events.clear();

    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << c.name;
    ASSERT_EQ(ReadResult(s.handle, image), 0) << c.name;
    EXPECT_EQ(image.width, kW);
    EXPECT_EQ(image.height, kH);
    EXPECT_EQ(image.resolution, 500);
    EXPECT_EQ(s.Record()->image->typeCode, 1005);
    // The print's rows stand upright, centred on white (a turned image has its odd row at the top).
    const int left = (kW - 192) / 2;
    const int top = c.upward ? (kH - covered) / 2 : kH - (kH - covered) / 2 - covered;
    int wrong = 0;
    for (int y = 0; y < covered; ++y)
      wrong += std::memcmp(pixels.data() + size_t(top + y) * kW + left,
                           print.pixels.data() + size_t(script.top + y) * print.record.width + script.left, 192) != 0;
    EXPECT_EQ(wrong, 0) << c.name;
    EXPECT_EQ(pixels[size_t(top - 1) * kW + 100], 255) << c.name;
    EXPECT_EQ(pixels[size_t(200) * kW + left - 1], 255) << c.name;
    // Started, two library time-outs, the finger, done.
    ASSERT_TRUE(PumpUntil([&] { return !window.events.empty() && window.events.back() == 0; })) << c.name;
    EXPECT_EQ(window.events, (std::vector<uint32_t>{1, 4, 4, 8, 0})) << c.name;
  }
  // The stitched image verifies against the whole print with the SDK's engine.
  std::vector<uint8_t> stored(HOBIO_TEMPLATE_BYTES);
  int32_t error = 0, score = 0, index = 0;
  std::vector<uint8_t> original = print.pixels;
  ASSERT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
  int32_t hint = 0;
  float progress = 0;
  HoBioImage whole{print.record.width, print.record.height, 500, original.data()};
  int state = 2;
  for (int i = 0; i < 4 && state == 2; ++i) state = HoBioSDK_DoEnroll(s.handle, &whole, &progress, &hint, &error);
  ASSERT_EQ(state, 3) << error;
  HoBioTemplateBuffer out{int32_t(stored.size()), stored.data()};
  ASSERT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 0);
  HoBioImage swiped{kW, kH, 500, pixels.data()};
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &swiped, 1, 0, stored.data(), &score, &index, &error), 2) << score;
  EXPECT_TRUE(AllMessagesReleased());
}

TEST_F(Aes2501, FailuresWhiteSwipesAndTheirNotifications) {
  Session s(HOBIO_SENSOR_AES2501, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  EventWindow window;
  window.Listen(s, {0, 2});
  std::vector<uint8_t> pixels(kW * kH, 7);
  HoBioImage image{kW, kH, 0, pixels.data()};
  struct Case {
    const char* name;
    int white, endAnswer, sliceAnswer, endMessage;
    int api, error;
    uint32_t event;
  };
  const Case cases[] = {
      {"white swipe", 1, AT_OK, AT_OK, AT_MSG_SWIPE_END, -13, -4, 0},
      {"bad image", 0, AT_BAD_IMAGE, AT_OK, AT_MSG_SWIPE_END, -13, -4, 0},
      {"image with a warning", 0, AT_IMAGE_WARNING, AT_OK, AT_MSG_SWIPE_END, 0, 0, 0},
      {"no core", 0, AT_OK, AT_OK, AT_MSG_NO_CORE, 0, 0, 0},
      {"library failure", 0, AT_FAILED, AT_OK, AT_MSG_SWIPE_END, -100, -100, 2},
      {"unknown answer", 0, 55, AT_OK, AT_MSG_SWIPE_END, -100, -100, 2},
      {"slices not handed out", 0, AT_OK, AT_FAILED, AT_MSG_SWIPE_END, -13, -4, 0},
  };
  for (const Case& c : cases) {
    ATSimScript script = Script();
    script.white = c.white;
    script.endAnswer = c.endAnswer;
    script.sliceAnswer = c.sliceAnswer;
    script.endMessage = c.endMessage;
    Use(script);
    window.events.clear();
    std::fill(pixels.begin(), pixels.end(), 7);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << c.name;
    ASSERT_TRUE(PumpUntil([&] { return !window.events.empty(); })) << c.name;
    EXPECT_EQ(window.events, std::vector<uint32_t>{c.event}) << c.name;
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), c.api) << c.name;
    EXPECT_EQ(s.Record()->sensor->Status().error, c.error) << c.name;
    EXPECT_EQ(s.Record()->image->rawCode, c.error) << c.name;
    if (c.api == 0) EXPECT_GT(Ink(pixels), kW * kH / 10) << c.name;
    else EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 7), long(pixels.size())) << c.name;  // nothing copied
    // The read has been reported: no read runs now.
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100) << c.name;
  }
  // A start the library refuses.
  ATSimScript script = Script();
  script.beginAnswer = AT_BUSY;
  Use(script);
  EXPECT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), -4);
  EXPECT_EQ(s.Record()->sensor->Status().status, 2);
}

TEST_F(Aes2501, StopTimeOutUnplugAndReplug) {
  Window window;
  Session s(HOBIO_SENSOR_AES2501, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(kW * kH, 0);
  HoBioImage image{kW, kH, 0, pixels.data()};
  ATSimScript waiting = Script();
  waiting.timeoutMessages = -1;  // no finger comes
  Use(waiting);

  // Stopped while waiting for a finger: the acquisition is cancelled and no
  // read runs any more; a second start before the stop changes nothing.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));
  ATSimCounters counters;
  atSimGetCounters(&counters);
  const int begins = counters.begins;
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -13);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -9);
  atSimGetCounters(&counters);
  EXPECT_EQ(counters.begins, begins);

  // The swipe takes no time-out: it still waits for a finger after the one given.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 100), 0);
  plat::Sleep(400);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -13);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);

  // Unplugged while waiting: the read ends as disconnected, its acquisition aborted.
  auto aborts = [&] {
    atSimGetCounters(&counters);
    return counters.aborts;
  };
  int abortsBefore = aborts();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  waiting.unplugged = 1;
  Use(waiting);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().status, 5);
  EXPECT_EQ(s.Record()->sensor->Status().error, -8);
  EXPECT_EQ(aborts(), abortsBefore + 1);
  // Still away: the sensor does not open.
  EXPECT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), -4);
  EXPECT_EQ(s.Record()->sensor->Status().status, 3);

  // Plugged in again: the next read opens it and reads.
  Use(Script());
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_GT(Ink(pixels), kW * kH / 10);

  // Unplugged between reads, and during a swipe.
  ATSimScript gone = Script();
  gone.unplugged = 1;
  Use(gone);
  EXPECT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), -4);
  EXPECT_EQ(s.Record()->sensor->Status().status, 6);
  ATSimScript leaving = Script();
  leaving.unplugAfterMs = 50;
  Use(leaving);
  abortsBefore = aborts();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -8);
  EXPECT_EQ(aborts(), abortsBefore + 1);
  Use(Script());
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_TRUE(AllMessagesReleased());
}

// A stop cancels the acquisition and tells no window: the read's final events
// come only from the end of a swipe. (One read only: posts from the caller's
// thread and from the library's thread may be dispatched in either order.)
TEST_F(Aes2501, AStopTellsNoWindow) {
  Session s(HOBIO_SENSOR_AES2501, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  ATSimScript waiting = Script();
  waiting.timeoutMessages = -1;
  Use(waiting);
  EventWindow window;
  window.Listen(s, {0, 1, 2});
  PumpUntil([] { return false; }, 200);
  window.events.clear();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  // A second is ample for a message that would come.
  PumpUntil([] { return false; }, 1000);
  EXPECT_EQ(window.events, (std::vector<uint32_t>{1}));
  std::vector<uint8_t> pixels(kW * kH, 0);
  HoBioImage image{kW, kH, 0, pixels.data()};
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);
}

// The sensor has no blocking read: BlockRead and Read answer the last read's result and start nothing.
TEST_F(Aes2501, BlockingReadsAnswerTheLastResult) {
  Window window;
  Session s(HOBIO_SENSOR_AES2501, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  CBioSensor& sensor = *s.Record()->sensor;
  BioImage& image = *s.Record()->image;
  std::vector<uint8_t> pixels(kW * kH, 0);
  HoBioImage caller{kW, kH, 0, pixels.data()};
  ATSimCounters counters;
  auto startsNothing = [&](int32_t last) {
    atSimGetCounters(&counters);
    const int begins = counters.begins;
    EXPECT_EQ(sensor.BlockRead(&image, 300), last);
    EXPECT_EQ(sensor.Read(&image), last);
    atSimGetCounters(&counters);
    EXPECT_EQ(counters.begins, begins);
  };
  // After a swipe that was read.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_EQ(ReadResult(s.handle, caller), 0);
  startsNothing(0);
  // After a stopped one.
  ATSimScript waiting = Script();
  waiting.timeoutMessages = -1;
  Use(waiting);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  startsNothing(0);
  // After a check that found no read running.
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &caller), -100);
  startsNothing(-9);
}

TEST_F(Aes2501, OpenRetriesAndFailures) {
  ATSimCounters before, after;
  ATSimScript script = Script();
  script.retryOpens = 1;
  Use(script);
  atSimGetCounters(&before);
  {
    Session s(HOBIO_SENSOR_AES2501, 0);
    EXPECT_NE(s.handle, nullptr) << s.error;
  }
  atSimGetCounters(&after);
  EXPECT_EQ(after.opens, before.opens + 2);
  EXPECT_EQ(after.closes, before.closes + 1);

  // A sensor that never stops asking is given up after twelve tries a second
  // apart (under a virtual clock, so the pauses pass at once).
  script = Script();
  script.retryOpens = 1000;
  Use(script);
  atSimGetCounters(&before);
  {
    plat::VirtualClock clock(1000);
    plat::ScopedClock scoped(clock);
    int32_t error = 0;
    EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_AES2501, 0, 2, &error), nullptr);
    EXPECT_EQ(error, -100);
    EXPECT_GE(clock.NowMs(), 1000u + 11 * 1000u);
  }
  atSimGetCounters(&after);
  EXPECT_EQ(after.opens, before.opens + 12);

  struct Case {
    int32_t answer, unplugged, error;
  };
  for (const Case c : {Case{AT_BUSY, 0, -7}, Case{AT_LOCKED, 0, -7}, Case{AT_FAILED, 0, -102}, Case{0, 1, -102},
                       Case{-5, 0, -100}}) {
    script = Script();
    script.openAnswer = c.answer;
    script.unplugged = c.unplugged;
    Use(script);
    int32_t error = 0;
    atSimGetCounters(&before);
    EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_AES2501, 0, 2, &error), nullptr) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
    // The sensor that did not open is given back with the library, without a close.
    atSimGetCounters(&after);
    EXPECT_EQ(after.closes, before.closes) << c.answer;
    EXPECT_EQ(after.sensorCloses, before.sensorCloses) << c.answer;
  }
}

// The open asks the library for its acquisition buffer's size: one larger
// than the class's 640,000 bytes fails the open (the sensor given back), any
// other answer, also 0 or below, is not looked at further.
TEST_F(Aes2501, OpenRefusesOnlyAnAcquisitionLargerThanItsBuffer) {
  struct Case {
    int32_t size, error;
  };
  for (const Case c : {Case{AT_ACQUISITION_BYTES, 0}, Case{0, 0}, Case{-5, 0}, Case{AT_ACQUISITION_BYTES + 1, -100}}) {
    ATSimScript script = Script();
    script.imageBufferSize = c.size;
    Use(script);
    ATSimCounters before, after;
    atSimGetCounters(&before);
    Session s(HOBIO_SENSOR_AES2501, 0);
    EXPECT_EQ(s.error, c.error) << c.size;
    atSimGetCounters(&after);
    if (c.error != 0) {
      EXPECT_EQ(s.handle, nullptr) << c.size;
      EXPECT_EQ(after.sensorCloses, before.sensorCloses + 1) << c.size;
      EXPECT_EQ(after.closes, before.closes + 1) << c.size;
      continue;
    }
    ASSERT_NE(s.handle, nullptr) << c.size;
    Window window;
    std::vector<uint8_t> pixels(kW * kH, 0);
    HoBioImage image{kW, kH, 0, pixels.data()};
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << c.size;
    EXPECT_EQ(ReadResult(s.handle, image), 0) << c.size;
    EXPECT_GT(Ink(pixels), kW * kH / 10) << c.size;
  }
}

// A noisy print, taller than any swipe the buffers hold.
std::vector<uint8_t> TallPrint(int width, int height) {
  std::vector<uint8_t> p(size_t(width) * height);
  uint32_t state = 12345;
  for (auto& v : p) {
    state = state * 1103515245u + 12345u;
    v = uint8_t(20 + (state >> 16) % 200);
  }
  return p;
}

TEST_F(Aes2501, SwipesLongerThanTheBuffersEndCleanly) {
  const int width = 700, height = 3400;
  const std::vector<uint8_t> tall = TallPrint(width, height);
  atSimSetPrint(tall.data(), width, height);
  Reading r;
  ASSERT_NE(r.s.handle, nullptr) << r.s.error;
  // 400 slices 13 rows apart, each a column further right: more slices than
  // the buffers hold and a stitched image wider and taller than its buffer.
  ATSimScript script = Script();
  script.top = 10;
  script.left = 60;
  script.slices = 400;
  script.steps[0] = 13;
  script.stepCount = 1;
  script.drift = 1;
  script.driftEvery = 1;
  EXPECT_EQ(r.Swipe(script), 0);
  EXPECT_GT(Ink(r.pixels), kW * kH / 2);
  ATSimCounters counters;
  atSimGetCounters(&counters);
  EXPECT_EQ(counters.lastSlices, AT_MAX_SLICES);
}

// The library's "no core" and "fake finger" messages are shown as boxes; the
// first ends the swipe, the second completes nothing.
TEST_F(Aes2501, NoCoreAndFakeFingerShowTheirBoxes) {
  plat::Prompt::ClearRecords();
  Reading r;
  ASSERT_NE(r.s.handle, nullptr) << r.s.error;
  ATSimScript script = Script();
  script.fakeFinger = 1;
  script.endMessage = AT_MSG_NO_CORE;
  EXPECT_EQ(r.Swipe(script), 0);
  EXPECT_GT(Ink(r.pixels), 1000);
  std::vector<std::pair<std::string, std::string>> boxes;
  for (const plat::PromptRecord& box : plat::Prompt::Records()) boxes.emplace_back(box.text, box.caption);
  const std::vector<std::pair<std::string, std::string>> expected = {{"  Fake finger ", "test"}, {"NO Core", "test"}};
  EXPECT_EQ(boxes, expected);
  EXPECT_TRUE(AllMessagesReleased());
}

// The debug log belongs to the MBF310: an AES2501 session neither opens the
// log file of the settings nor writes to it, also when its swipes fail.
TEST_F(Aes2501, WritesNoDebugLog) {
  const std::filesystem::path file = std::filesystem::path(plat::paths::TempFolder()) / "hollis-aes2501-debug.log";
  std::filesystem::remove(file);
  plat::Profile profile("win.ini");
  ASSERT_TRUE(profile.WriteString("Sensor", "LogFile", file.string()));
  {
    Reading r;
    ASSERT_NE(r.s.handle, nullptr) << r.s.error;
    ATSimScript script = Script();
    script.endAnswer = AT_FAILED;
    EXPECT_EQ(r.Swipe(script), -100);
  }
  ASSERT_TRUE(profile.DeleteKey("Sensor", "LogFile"));
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace hollis
