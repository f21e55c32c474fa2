// The sensor base, the dummy sensor and the debug log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bio_sensor.h"
#include "debug_log.h"
#include "message_pump.h"
#include "plat/paths.h"
#include "plat/profile.h"
#include "plat/window.h"

namespace hollis {
namespace {

using fp_testing::PumpUntil;

// Test window that keeps each message numbered 3000 to 3099, in arrival order, and hands every
// other message to the default procedure, so the tests see only the sensor's notifications.
struct Recorder {
  plat::Hwnd hwnd = 0;
  std::vector<uint32_t> messages;
  Recorder() {
    hwnd = plat::CreateWindow({"HollisSensorTest", ""}, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m >= 3000 && m < 3100) {
        messages.push_back(m);
        return plat::LResult(0);
      }
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~Recorder() { plat::DestroyWindow(hwnd); }
};

TEST(SensorBase, NotificationTableAndFiring) {
  CDummySensor sensor;
  Recorder window;
  // Events alternate 0 and 1 over messages 3000 to 3009, and each of the ten adds returns 1; the
  // eleventh add then returns 0 and leaves the count at ten.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sensor.AddWindowNotifyCB(i % 2, 3000 + i, window.hwnd), 1);
  EXPECT_EQ(sensor.AddWindowNotifyCB(0, 3050, window.hwnd), 0);
  EXPECT_EQ(sensor.NotifyCount(), 10);
  sensor.ClearCBTable();
  EXPECT_EQ(sensor.NotifyCount(), 0);
  // Two entries for one event: two messages, in table order.
  NotifyEntry table[3] = {{0, kNotifyWindow, 3001, window.hwnd, 0},
                          {1, kNotifyWindow, 3002, window.hwnd, 0},
                          {0, kNotifyWindow, 3003, window.hwnd, 0}};
  // Firing event 0 over this array sends 3001 and 3003 but not 3002, whose event is 1; the test
  // pumps messages until two have arrived before comparing them.
  sensor.CheckAndFireNotify(table, 3, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.messages.size() == 2; }));
  EXPECT_EQ(window.messages, (std::vector<uint32_t>{3001, 3003}));
  EXPECT_EQ(sensor.LastEvent(), 0);
}

TEST(SensorBase, ImageCreationKeepsTheSensorGeometry) {
  // Type code 1003 with a 256 x 360 geometry: the image's own width and height stay at the
  // sensor's, and only the requested fields keep the 500s passed to CreateImage.
  CUnboundSensor sensor(1003, 256, 360);
  BioImage* image = sensor.CreateImage(500, 500, 500);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 256);
  EXPECT_EQ(image->height, 360);
  EXPECT_EQ(image->requestedWidth, 500);
  EXPECT_EQ(image->requestedHeight, 500);
  EXPECT_EQ(image->requestedDpi, 500);
  EXPECT_EQ(image->typeCode, 1003);
  CBioSensor::ReleaseImage(image);
  EXPECT_EQ(sensor.Status().status, kStatusNoLibrary);
  EXPECT_EQ(sensor.Status().error, kMissing);
}

TEST(DummySensor, ReadsEndAsInjectedAndStop) {
  CDummySensor sensor;
  Recorder window;
  BioImage* image = sensor.CreateImage(0, 0, 0);
  // A read before Open is refused; the same image is used once the sensor is open.
  EXPECT_EQ(sensor.StartRead(image, -1), kNotOpen);
  ASSERT_EQ(sensor.Open(0), 0);
  ASSERT_EQ(sensor.AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_READDONE, 3010, window.hwnd), 1);
  ASSERT_EQ(sensor.AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_READABORTED, 3011, window.hwnd), 1);
  ASSERT_EQ(sensor.AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_READSTARTED, 3012, window.hwnd), 1);
  ASSERT_EQ(sensor.StartRead(image, -1), 0);
  // Until a result is injected, a running read reports kNoImage; after InjectResult(7), CheckRead
  // hands back 7 once, then kNoRead, and the started message reaches the window before the done
  // one.
  EXPECT_EQ(sensor.CheckRead(), kNoImage);
  sensor.InjectResult(7);
  int result = kNoImage;
  ASSERT_TRUE(PumpUntil([&] { return (result = sensor.CheckRead()) != kNoImage; }));
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(PumpUntil([&] { return window.messages.size() == 2; }));
  EXPECT_EQ(window.messages, (std::vector<uint32_t>{3012, 3010}));
  EXPECT_EQ(sensor.CheckRead(), kNoRead);

  window.messages.clear();
  ASSERT_EQ(sensor.StartRead(image, -1), 0);
  // Stopping a running read records kAborted and sends the aborted message after the started one.
  sensor.StopRead(1);
  EXPECT_EQ(sensor.Status().error, kAborted);
  EXPECT_TRUE(PumpUntil([&] { return window.messages.size() == 2; }));
  EXPECT_EQ(window.messages.back(), 3011u);
  // The stop forgot the read and its result: the checks after it find none running.
  EXPECT_EQ(sensor.CheckRead(), kNoRead);
  EXPECT_EQ(sensor.Status().error, kNoRead);
  EXPECT_EQ(sensor.CheckRead(), kNoRead);

  // A blocking read that nobody answers times out.
  EXPECT_EQ(sensor.BlockRead(image, 50), kTimedOut);
  sensor.Close();
  EXPECT_EQ(sensor.Status().status, kStatusLoaded);
  CBioSensor::ReleaseImage(image);
}

// A blocking read waits as a read's time-out counts: -1 without limit, any
// other negative time-out not at all.
TEST(DummySensor, BlockingReadsCountTheirTimeOutSigned) {
  CDummySensor sensor;
  BioImage* image = sensor.CreateImage(0, 0, 0);
  ASSERT_EQ(sensor.Open(0), 0);
  struct Case {
    int ms, result;
  };
  // -1 must keep blocking, so a 1 s wait has to end not ready; -2 and INT32_MIN must return
  // kTimedOut within 10 s. Injecting 7 every 20 ms until the read ends then answers only the -1
  // case.
  for (const Case c : {Case{-1, 7}, Case{-2, kTimedOut}, Case{INT32_MIN, kTimedOut}}) {
    SCOPED_TRACE(c.ms);
    std::future<int> read = std::async(std::launch::async, [&] { return sensor.BlockRead(image, c.ms); });
    // Nobody answers a read that has not run out of time for ten seconds.
    bool ended = read.wait_for(std::chrono::seconds(c.result == kTimedOut ? 10 : 1)) == std::future_status::ready;
    EXPECT_EQ(ended, c.result == kTimedOut);
    while (read.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) sensor.InjectResult(7);
    EXPECT_EQ(read.get(), c.result);
  }
  sensor.Close();
  CBioSensor::ReleaseImage(image);
}

TEST(DebugLog, FlagsAndFile) {
  // The log path comes from Sensor/LogFile and the mask from Sensor/DebugFlags; an earlier file is
  // removed so that only this run's lines are read.
  const std::filesystem::path file = std::filesystem::path(plat::paths::TempFolder()) / "hollis-debug.log";
  std::filesystem::remove(file);
  plat::Profile profile("win.ini");
  ASSERT_TRUE(profile.WriteString("Sensor", "DebugFlags", "trace"));
  ASSERT_TRUE(profile.WriteString("Sensor", "LogFile", file.string()));
  ResetLog();
  ReadLogSettings();
  EXPECT_EQ(LogMask(), kLogError | kLogWarning | kLogTrace);
  LogEvent(kLogTime | kLogTrace, "read %d", 5);
  // kLogVerbose lies outside the mask, so this line must not reach the file; the third getline
  // below checks that.
  LogEvent(kLogVerbose, "not written");
  ResetLog();
  std::ifstream in(file);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_NE(first.find("Log file '" + file.string() + "' begins"), std::string::npos) << first;
  // The begin line starts with "HOLS:" and names the file; the trace line carries "> HOLS-Trc: "
  // before the formatted text.
  EXPECT_EQ(first.rfind("HOLS:", 0), 0u) << first;
  EXPECT_NE(second.find("> HOLS-Trc: read 5"), std::string::npos) << second;
  EXPECT_FALSE(std::getline(in, third));

  // With the default flags the file opens but the begin line (a trace) is not written.
  std::filesystem::remove(file);
  // Without DebugFlags, the mask falls back to error and warning. The begin line is a trace, so
  // the file exists after ResetLog but stays empty.
  ASSERT_TRUE(profile.DeleteKey("Sensor", "DebugFlags"));
  ReadLogSettings();
  EXPECT_EQ(LogMask(), kLogError | kLogWarning);
  ResetLog();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

}  // namespace
}  // namespace hollis
