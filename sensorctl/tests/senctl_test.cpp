// The senctl* exports over the simulated card, USB and swipe sensors; every
// test runs in its own process (fresh bindings); time-outs on the virtual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fps200.h"
#include "fpsynth/synth.h"
#include "osversion.h"
#include "plat/clock.h"
#include "plat/paths.h"
#include "private_runtime.h"
#include "senctl.h"
#include "swipectl.h"
#include "zynsim.h"

namespace {

// Each test starts from the default OS version, reset simulators, and no updater log. A virtual
// clock starting at 5000 ms is installed for the test, and tests that start real programs switch
// back with SetClock(nullptr).
class SensorControl : public ::testing::Test {
 protected:
  void SetUp() override {
    osSetVersion(nullptr);
    zynSimReset();
    FPS200_SimReset();
    FPS200USB_SimReset();
    std::filesystem::remove_all(plat::paths::SettingsRoot() / "standins");
  }
  void SetOs(int platform, int major, int minor) {
    const OsVersionInfo v{platform, major, minor};
    osSetVersion(&v);
  }
  // A missing log reads as empty. Lines counts newlines, which these tests treat as one per
  // updater run.
  static std::string UpdaterLog() {
    std::ifstream in(plat::paths::SettingsRoot() / "standins" / "fwupdater.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

  plat::VirtualClock clock{5000};
  plat::ScopedClock scoped{clock};
  std::unique_ptr<SensorImage> image = std::make_unique<SensorImage>();
};

TEST_F(SensorControl, FlagWordsSelectOneFamily) {
  EXPECT_EQ(senctlInit(0), 0);
  struct Case {
    int flags, accepted;
  };
  // Init(0) reports the current word without changing it. From 0x200, 0x004 and 0x002, only 0x002
  // is kept (0x206 → 0x002), and 0x400 is dropped next to 0x200. Bits such as 0x10, 0x10000 and
  // 0x100 pass through when a family is kept (0x10212 → 0x10012, 0x701 → 0x301).
  const Case cases[] = {
      {0x200, 0x200},     {0x206, 0x002},    {0x600, 0x200},         {0x404, 0x004},
      {0x400, 0x400},     {0x2F2, 0x0F2},    {0x10212, 0x10012},     {0x30200, 0x30200},
      {0x601 | 0x100, 0x301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(senctlInit(c.flags), c.accepted);
    EXPECT_EQ(senctlInit(0), c.accepted);
  }
  // 0x10 alone names no family: −99, and the previous word 0x301 stays.
  EXPECT_EQ(senctlInit(0x10), -99);
  EXPECT_EQ(senctlInit(0), 0x301);
}

TEST_F(SensorControl, CaptureStartWithoutAFamilyWhitensTheImage) {
  // A new capture starts with a white image, also when it then finds no family.
  std::memset(image->pixels, 0, sizeof(image->pixels));
  int status = 0;
  // No family has been accepted (the last Init was never called), yet the image is already white
  // and the status is left at 0.
  EXPECT_EQ(senctlGetImage(image.get(), &status), -99);
  for (uint8_t v : image->pixels) ASSERT_EQ(v, 255);
  EXPECT_EQ(status, 0);
}

TEST_F(SensorControl, WindowsNt4BindsNeitherUsbNorSwipe) {
  SetOs(OS_PLATFORM_NT, 4, 0);
  // Init accepts the word even when its family cannot be bound on this OS code; the failure shows
  // only in the calls after it.
  EXPECT_EQ(senctlInit(0x04), 0x04);
  EXPECT_EQ(senctlCheckSensorConnect(), -99);
  EXPECT_EQ(senctlOpenSensor(), -99);
  EXPECT_EQ(senctlSetEventFunction(nullptr, 0, 100), -99);
  EXPECT_EQ(senctlInit(0x200), 0x200);
  EXPECT_EQ(senctlCheckSensorConnect(), -99);
  EXPECT_EQ(senctlSetEventFunction(nullptr, 0, 100), -99);
  // The card family is bound there.
  EXPECT_EQ(senctlInit(0x02), 0x02);
  EXPECT_EQ(senctlCheckSensorConnect(), 0);
}

TEST_F(SensorControl, WindowsTenBindsCardAndUsbButNotSwipe) {
  SetOs(OS_PLATFORM_NT, 10, 0);
  EXPECT_EQ(senctlInit(0x200), 0x200);
  EXPECT_EQ(senctlCheckSensorConnect(), -99);
  EXPECT_EQ(senctlInit(0x04), 0x04);
  EXPECT_EQ(senctlCheckSensorConnect(), 0);
  // SetOs takes effect at the next Init, which is why the swipe family is initialised again here.
  SetOs(OS_PLATFORM_NT, 6, 1);  // Windows 7: code 99 binds the swipe family
  EXPECT_EQ(senctlInit(0x200), 0x200);
  EXPECT_EQ(senctlCheckSensorConnect(), 0);
}

TEST_F(SensorControl, SensorInformationOfEachFamily) {
  SensorInformation info;
  // The 0x5A fill lets the check prove that a failed query zeroes every byte of the structure.
  std::memset(&info, 0x5A, sizeof(info));
  EXPECT_EQ(senctlInit(0x02), 0x02);
  Fps200Script script{};
  FPS200_SimSetScript(&script);  // disconnected
  EXPECT_EQ(senctlSensorInformation(&info), -1);
  for (size_t i = 0; i < sizeof(info); ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&info)[i], 0) << i;
  script.connected = 1;
  FPS200_SimSetScript(&script);
  EXPECT_EQ(senctlSensorInformation(&info), 0);
  EXPECT_EQ(info.height, 300);
  EXPECT_EQ(info.width, 256);
  EXPECT_STREQ(info.version, "2.1.0.7");
  // A swipe driver version longer than the field is cut to nine characters.
  const auto drivers = plat::paths::SystemFolder() / "drivers";
  std::filesystem::create_directories(drivers);
  // The version is taken from the FileVersion= text up to the blank, "1.3.1.0000", then cut to fit
  // the field.
  std::ofstream(drivers / "zyn101x.sys") << "FileVersion=1.3.1.0000 (build 77)\n";
  EXPECT_EQ(senctlInit(0x200), 0x200);
  EXPECT_EQ(senctlSensorInformation(&info), 0);
  EXPECT_STREQ(info.version, "1.3.1.000");
}

// The callback's calls and last user value are recorded here. g_events is cleared by hand before
// the second capture.
int g_events = 0;
int g_lastUser = 0;
int CountEvents(int, const void*, int user) {
  ++g_events;
  g_lastUser = user;
  return 1;
}

TEST_F(SensorControl, SwipeCaptureGivesAnUprightImageAndReportsEvents) {
  ASSERT_EQ(senctlInit(0x200), 0x200);
  ASSERT_EQ(senctlOpenSensor(), 0);
  // The user value 42 is handed back to the callback as its third argument; 8000 ms is the
  // time-out.
  EXPECT_EQ(senctlSetEventFunction(&CountEvents, 42, 8000), 0);
  int status = 0;
  EXPECT_EQ(senctlGetImage(image.get(), &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_GT(g_events, 0);
  EXPECT_EQ(g_lastUser, 42);
  int dark = 0;
  for (uint8_t v : image->pixels) dark += v < 128;
  // More than 5000 of the 76,800 pixels are dark, enough to show a finger was written and not a
  // blank frame.
  EXPECT_GT(dark, 5000);
  // NULL and 0 keep the callback and user; a negative time-out is 10000 ms.
  EXPECT_EQ(senctlSetEventFunction(nullptr, 0, -5), 0);
  g_events = 0;
  status = 0;
  EXPECT_EQ(senctlGetImage(image.get(), &status), 0);
  EXPECT_GT(g_events, 0);
  EXPECT_EQ(g_lastUser, 42);
  EXPECT_EQ(senctlCloseSensor(), 0);
}

TEST_F(SensorControl, SwipeAnswersBecomeResultsAndStatusWords) {
  struct Case {
    const char* name;
    void (*setup)(ZynSimScript&);
    int result, status;
  };
  // Each case ends in the time-out result −4 with status −1. The 3000 ms time-out set below bounds
  // the no-finger case on the virtual clock.
  const Case cases[] = {
      {"no finger: time-out", [](ZynSimScript& s) { s.noFinger = 1; }, -4, -1},
      {"too few lines", [](ZynSimScript& s) { s.rawLines = 99; }, -4, -1},
      {"resting finger: lost, firmware refreshed", [](ZynSimScript& s) { s.restForever = 1, s.arriveMs = 0; }, -4, -1},
  };
  ASSERT_EQ(senctlInit(0x200), 0x200);
  ASSERT_EQ(senctlOpenSensor(), 0);
  ASSERT_EQ(senctlSetEventFunction(nullptr, 0, 3000), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZynSimScript script;
    zynSimDefaultScript(&script);
    c.setup(script);
    zynSimSetScript(&script);
    int status = 0;
    // The 0x33 fill shows the failed capture whitened the image rather than leaving old bytes.
    std::memset(image->pixels, 0x33, sizeof(image->pixels));
    EXPECT_EQ(senctlGetImage(image.get(), &status), c.result);
    EXPECT_EQ(status, c.status);
    for (uint8_t v : image->pixels) ASSERT_EQ(v, 255);  // never a stale or partial image
  }
  // A sensor that cannot be opened: not connected, status 2.
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.connected = 0;
  zynSimSetScript(&script);
  int status = 0;
  // The disconnected sensor fails at the connection check with −1.
  EXPECT_EQ(senctlGetImage(image.get(), &status), -1);
  // Without the connection check the capture itself answers 102: status 2.
  ASSERT_EQ(senctlInit(0x300), 0x300);
  status = 0;
  EXPECT_EQ(senctlGetImage(image.get(), &status), -1);
  EXPECT_EQ(status, 2);
}

TEST_F(SensorControl, LockHeldElsewhereIsNoFirmwareFault) {
  SetOs(OS_PLATFORM_NT, 5, 1);  // XP: a forced refresh would start the updater
  ASSERT_EQ(senctlInit(0x300), 0x300);  // no connection check: straight to the capture
  ASSERT_EQ(senctlSetEventFunction(nullptr, 0, 3000), 0);
  // The child uses the real clock and holds the swipe call lock inside FPSZYN_GetFPImage for up to
  // 3000 ms, with a finger that never lifts.
  const pid_t child = fork();
  if (child == 0) {
    // Another process holds the call lock with a finger resting on its sensor.
    plat::SetClock(nullptr);
    ZynSimScript script;
    zynSimDefaultScript(&script);
    script.restForever = 1;
    script.arriveMs = 0;
    zynSimSetScript(&script);
    SensorImage frame;
    FPSZYN_GetFPImage(&frame, 3000);
    // _exit keeps the child from running the test framework's exit handlers in the forked copy.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // The real-time pause gives the child time to take the lock before the parent asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int status = 0;
  // The wait for the lock is bounded (on this process's virtual clock).
  EXPECT_EQ(senctlGetImage(image.get(), &status), -4);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(FPSZYN_LockFailed(), 1);
  // A busy sensor is no missing sensor.
  EXPECT_EQ(senctlCheckSensorConnect(), -4);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an updater would have logged by now
  EXPECT_EQ(Lines(UpdaterLog()), 0);
  // The child may still be waiting out its 3000 ms, so it is killed and reaped before the next
  // test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(SensorControl, SwipeFingerQueryNeedsTwoReports) {
  ASSERT_EQ(senctlInit(0x200), 0x200);
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.arriveMs = 0;
  zynSimSetScript(&script);
  // With the finger present from time 0, the two reports needed arrive and the answer is 1. A null
  // image is accepted too.
  EXPECT_EQ(senctlQueryFingerprintImage(image.get()), 1);
  script.noFinger = 1;
  zynSimSetScript(&script);
  EXPECT_EQ(senctlQueryFingerprintImage(nullptr), 0);
}

// The updater is a real program: these tests wait for it on the real clock.
TEST_F(SensorControl, FirmwareRefreshFollowsTheVersion) {
  plat::SetClock(nullptr);
  struct Case {
    const char* name;
    const char* firmware;
    int os[3];
    int flags;
    int runs;
  };
  // 0x10000 turns on the version check, and 0x20000 on top of it (0x30200) forces a run even on
  // current firmware. Without 0x10000, even firmware 3.00 starts no updater. Each run must carry
  // "-n " and "zynConfig" on its line.
  const Case cases[] = {
      {"current firmware", "3.70", {OS_PLATFORM_NT, 5, 1}, 0x10200, 0},
      {"old firmware", "3.69", {OS_PLATFORM_NT, 5, 1}, 0x10200, 1},
      {"forced on XP", "3.70", {OS_PLATFORM_NT, 5, 1}, 0x30200, 1},
      {"open mode 0 without FIRMUPDATE", "3.00", {OS_PLATFORM_NT, 5, 1}, 0x200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is deleted before each case, so the line count is that case's runs alone.
    std::filesystem::remove_all(plat::paths::SettingsRoot() / "standins");
    SetOs(c.os[0], c.os[1], c.os[2]);
    ZynSimScript script;
    zynSimDefaultScript(&script);
    std::snprintf(script.firmware, sizeof(script.firmware), "%s", c.firmware);
    zynSimSetScript(&script);
    ASSERT_EQ(senctlInit(c.flags), c.flags);
    ASSERT_EQ(senctlOpenSensor(), 0);
    const std::string log = UpdaterLog();
    EXPECT_EQ(Lines(log), c.runs) << log;
    if (c.runs) {
      EXPECT_NE(log.find("-n "), std::string::npos);
      EXPECT_NE(log.find("zynConfig"), std::string::npos);
    }
  }
}

TEST_F(SensorControl, ForcedRefreshOnWindows2000StartsNoProgram) {
  plat::SetClock(nullptr);
  SetOs(OS_PLATFORM_NT, 5, 0);  // the code is taken when the family is bound
  ASSERT_EQ(senctlInit(0x30200), 0x30200);
  ASSERT_EQ(senctlOpenSensor(), 0);
  EXPECT_EQ(Lines(UpdaterLog()), 0);
}

TEST_F(SensorControl, VistaRunsTheUpdaterTwice) {
  plat::SetClock(nullptr);
  ZynSimScript script;
  zynSimDefaultScript(&script);
  std::snprintf(script.firmware, sizeof(script.firmware), "3.10");
  zynSimSetScript(&script);
  // With the default OS version (code 14) and firmware 3.10, one open runs the updater twice.
  ASSERT_EQ(senctlInit(0x10200), 0x10200);
  ASSERT_EQ(senctlOpenSensor(), 0);
  EXPECT_EQ(Lines(UpdaterLog()), 2);
  // The updater raised the version: the next check finds it current.
  ASSERT_EQ(senctlOpenSensor(), 0);
  EXPECT_EQ(Lines(UpdaterLog()), 2);
}

TEST_F(SensorControl, CardCaptureFindsTheFinger) {
  ASSERT_EQ(senctlInit(0x02), 0x02);
  ASSERT_EQ(senctlOpenSensor(), 0);
  Fps200Script script{};
  script.connected = 1;
  script.fingerOn = 1;
  FPS200_SimSetScript(&script);
  int status = 0;
  // With a finger on the card sensor, the result is 0 and the status 0; without one, the result is
  // still 0 but the status is 2.
  EXPECT_EQ(senctlGetImage(image.get(), &status), 0);
  EXPECT_EQ(status, 0);
  script.fingerOn = 0;
  FPS200_SimSetScript(&script);
  status = 0;
  EXPECT_EQ(senctlGetImage(image.get(), &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(senctlQueryFingerprintImage(image.get()), 0);
  script.fingerOn = 1;
  FPS200_SimSetScript(&script);
  // With a caller's image one pass decides, against the coverage the clean image
  // had before it (white after the empty frame): the second pass is stable.
  EXPECT_EQ(senctlQueryFingerprintImage(image.get()), 0);
  EXPECT_EQ(senctlQueryFingerprintImage(image.get()), 1);
  // Without one, two stable good passes in a row.
  EXPECT_EQ(senctlQueryFingerprintImage(nullptr), 1);
}

TEST_F(SensorControl, ExposureConvergesOnTheChip) {
  // 0x12 selects the card family together with 0x10.
  ASSERT_EQ(senctlInit(0x12), 0x12);
  ASSERT_EQ(senctlOpenSensor(), 0);
  struct Case {
    const char* name;
    int offset;
  };
  for (const Case& c : {Case{"dark chip", -90}, Case{"bright chip", 120}, Case{"as made", 0}}) {
    SCOPED_TRACE(c.name);
    Fps200Script script{};
    script.connected = 1;
    script.fingerOn = 1;
    script.brightnessOffset = c.offset;
    FPS200_SimSetScript(&script);
    int status = 0, result = -5, steps = 0;
    // −5 means the capture is still adjusting, so it is called again, up to 60 times, until
    // another result comes back.
    while (result == -5 && steps < 60) {
      result = senctlGetImage(image.get(), &status);
      ++steps;
    }
    EXPECT_EQ(result, 0) << "status " << status;
    EXPECT_EQ(status, 0);
    int64_t sum = 0;
    for (uint8_t v : image->pixels) sum += v;
    // A mean below 241 shows the frame is not washed out to white.
    EXPECT_LT(sum / (256 * 300), 241);
  }
}

TEST_F(SensorControl, PlacementSettlesOnAStillFingerAndTimesOutOnNone) {
  // 0x22 selects the card family together with 0x20, the placement path used here.
  ASSERT_EQ(senctlInit(0x22), 0x22);
  ASSERT_EQ(senctlOpenSensor(), 0);
  const fpsynth::Finger finger = fpsynth::MakeFinger(5);
  FPS200_SimSetFinger(fpsynth::MakeImpression(finger, {}).image.pixels.data());
  Fps200Script script{};
  script.connected = 1;
  script.fingerOn = 1;
  FPS200_SimSetScript(&script);
  // The card path does not sleep: the test moves the clock by 100 ms a step.
  const auto run = [&](int* status) {
    int result = -5, steps = 0;
    *status = 0;
    // Status 1 with result 0: the first step after a start-over, call again.
    while ((result == -5 || (result == 0 && *status == 1)) && steps++ < 300) {
      result = senctlGetImage(image.get(), status);
      clock.Advance(100);
    }
    return result;
  };
  int status = -9;
  uint64_t start = clock.NowMs();
  EXPECT_EQ(run(&status), 0);
  EXPECT_EQ(status, 0);
  // The finger is present from the start, yet settling takes at least 10 steps of 100 ms.
  EXPECT_GE(clock.NowMs() - start, 1000u);
  // No finger: the extractor finds nothing, every step asks again until 10 s have passed.
  script.fingerOn = 0;
  FPS200_SimSetScript(&script);
  start = clock.NowMs();
  EXPECT_EQ(run(&status), -4);
  EXPECT_EQ(status, -1);
  // The −4 comes no sooner than 10,000 ms, about 100 steps of 100 ms.
  EXPECT_GE(clock.NowMs() - start, 10000u);
}

TEST_F(SensorControl, DustCheckFindsSpotsAndDeadPixels) {
  ASSERT_EQ(senctlInit(0x02), 0x02);
  struct Case {
    const char* name;
    int spots, dead, firstMean, expected;
  };
  // Spot counts set bit 0x01 plus a level: 0x100 for 20 spots, 0x200 for 50 and 0x400 for 400.
  // Dead pixels give 0x02, and a first preset mean of 70 gives 4.
  const Case cases[] = {
      {"clean", 0, 0, 0, 0},           {"few spots", 20, 0, 0, 0x101},   {"more spots", 50, 0, 0, 0x201},
      {"many spots", 400, 0, 0, 0x401}, {"dead pixels", 0, 40, 0, 0x02}, {"first preset mean 70", 0, 0, 70, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fps200Script script{};
    script.connected = 1;
    script.dustSpots = c.spots;
    script.deadPixels = c.dead;
    script.firstPresetMean = c.firstMean;
    FPS200_SimSetScript(&script);
    EXPECT_EQ(senctlCheckDust(), c.expected);
  }
}

TEST_F(SensorControl, SwipeDustCheckByDriverVersion) {
  const auto drivers = plat::paths::SystemFolder() / "drivers";
  std::filesystem::create_directories(drivers);
  ASSERT_EQ(senctlInit(0x200), 0x200);
  // Each ofstream truncates the driver file, so the version written last is the one read.
  std::ofstream(drivers / "zyn101x.sys") << "FileVersion=1.3.1.0000\n";
  EXPECT_EQ(senctlCheckDust(), 0);  // short check: a capture that answers
  std::ofstream(drivers / "zyn101x.sys") << "FileVersion=1.3.0.0000\n";
  EXPECT_EQ(senctlCheckDust(), 0);  // statistics of a captured frame
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.noFinger = 1;
  zynSimSetScript(&script);
  EXPECT_EQ(senctlCheckDust(), 4);  // a white frame fails the statistics
}

TEST_F(SensorControl, CardMemoryAndUsbDevice) {
  // Before any Init, the card database calls answer −99.
  EXPECT_EQ(senctlReadDB(0, 4), -99);
  ASSERT_EQ(senctlInit(0x02), 0x02);
  EXPECT_EQ(senctlReadDB(0, 16), 0);
  // Offset 0 with 16 bytes is read, but offset 250 with 16 bytes is refused with −3. A write at
  // 300 is refused with −2.
  EXPECT_EQ(senctlReadDB(250, 16), -3);
  EXPECT_EQ(senctlWriteDB(3, 0x41), 0);
  EXPECT_EQ(senctlWriteDB(300, 1), -2);
  EXPECT_EQ(senctlClearDB(), 0);
  Fps200Script script{};
  // An all-zero script leaves the sensor disconnected, so the database read fails with −1.
  FPS200_SimSetScript(&script);
  EXPECT_EQ(senctlReadDB(0, 4), -1);
  EXPECT_EQ(senctlSetUSBDeviceID(1), -99);
  ASSERT_EQ(senctlInit(0x04), 0x04);
  EXPECT_EQ(senctlSetUSBDeviceID(1), 0);
  // Device ID 1 is accepted but 9 gives −99. An all-zero USB script then makes ID 1 fail with −1.
  EXPECT_EQ(senctlSetUSBDeviceID(9), -99);
  FPS200USB_SimSetScript(&script);
  EXPECT_EQ(senctlSetUSBDeviceID(1), -1);
}

TEST_F(SensorControl, BackGroundClearChecksItsPointers) {
  auto src = std::make_unique<SensorImage>();
  std::memset(src->pixels, 255, sizeof(src->pixels));
  int mean = -7, dark = -7, background = -7, found = -7;
  // A null source or destination returns −1 before any output is written, so found keeps its −7.
  EXPECT_EQ(senctlBackGroundClear(1, nullptr, image.get(), &mean, &dark, &background, &found), -1);
  EXPECT_EQ(senctlBackGroundClear(1, src.get(), nullptr, &mean, &dark, &background, &found), -1);
  EXPECT_EQ(found, -7);
  // The four out-pointers may be null; the white frame still returns 255.
  EXPECT_EQ(senctlBackGroundClear(0, src.get(), image.get(), nullptr, nullptr, nullptr, nullptr), 255);
  EXPECT_EQ(senctlBackGroundClear(0, src.get(), image.get(), &mean, &dark, &background, &found), 255);
  EXPECT_EQ(found, 0);
  // Mode 1 with the same image as both source and destination reports found = 1 on this white
  // frame.
  EXPECT_EQ(senctlBackGroundClear(1, src.get(), src.get(), &mean, &dark, &background, &found), 255);
  EXPECT_EQ(found, 1);
}

}  // namespace
