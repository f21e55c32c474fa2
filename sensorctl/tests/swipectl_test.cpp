// The FPSZYN_* exports over the simulated swipe sensor; time-outs on the virtual
// clock, the call lock with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lockstep_clock.h"
#include "osversion.h"
#include "private_runtime.h"
#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "swipectl.h"
#include "zynsim.h"

namespace {

constexpr int kReconstruct = 6;  // raw mode with reconstruction (S1)

struct Callbacks {
  static inline std::vector<int> codes;
  static inline SwipeCaptureRecord last{};
  static inline int stopAfter = -1;
  static inline int reentryAnswer = 0;
  static int Record(int code, const void* data) {
    codes.push_back(code);
    if (code == 4) std::memcpy(&last, data, sizeof(last));
    return stopAfter >= 0 && static_cast<int>(codes.size()) >= stopAfter ? 0 : 1;
  }
  static inline int reentryLines = 0;
  static int CallsBack(int code, const void*) {
    if (code == 0) {
      reentryAnswer = FPSZYN_SetCaptureMode(kReconstruct);
      // A reconstruction that cannot take the lock does nothing at all.
      static uint8_t lines[240 * 120], rates[26 * 120], out[SWIPECTL_MAX_OUT_LINES * 240];
      reentryLines = 77;
      FPSZYN_GetImageReconstruction(lines, 120, rates, out, &reentryLines);
    }
    return 1;
  }
};

class SwipeControl : public ::testing::Test {
 protected:
  void SetUp() override {
    zynSimReset();
    zynSimDefaultScript(&script);
    Callbacks::codes.clear();
    Callbacks::last = {};
    Callbacks::stopAfter = -1;
    Callbacks::reentryAnswer = 0;
    Callbacks::reentryLines = 0;
    osSetVersion(nullptr);
    ASSERT_EQ(FPSZYN_SetCaptureMode(kReconstruct), 0);
    ASSERT_EQ(FPSZYN_SetOpenMode(0), 0);
    std::memset(image.pixels, 0x11, sizeof(image.pixels));
  }
  void TearDown() override { FPSZYN_SensorPowerOff(); }
  void Apply() { zynSimSetScript(&script); }
  bool Untouched() const {
    for (uint8_t v : image.pixels)
      if (v != 0x11) return false;
    return true;
  }

  plat::VirtualClock clock{1000};
  plat::ScopedClock scoped{clock};
  ZynSimScript script{};
  SensorImage image{};
};

double MeanDifference(const SensorImage& a, const std::vector<uint8_t>& b, int firstRow, int lastRow) {
  double sum = 0;
  int n = 0;
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 8; c < 248; ++c, ++n) sum += std::abs(a.pixels[r * 256 + c] - b[r * 256 + c]);
  return sum / n;
}

TEST_F(SwipeControl, SwipesAtEachSpeedGiveTheFinger) {
  struct Case {
    const char* name;
    int speed;
  };
  for (const Case& c : {Case{"slow", ZYNSIM_SLOW}, Case{"normal", ZYNSIM_NORMAL}, Case{"fast", ZYNSIM_FAST}}) {
    SCOPED_TRACE(c.name);
    script.speed = c.speed;
    Apply();
    Callbacks::codes.clear();
    std::memset(image.pixels, 0x11, sizeof(image.pixels));
    ASSERT_EQ(FPSZYN_GetFPImageEx(&image, 10000, &Callbacks::Record), 0);
    ASSERT_FALSE(Callbacks::codes.empty());
    EXPECT_EQ(Callbacks::codes.back(), 4);
    EXPECT_EQ(Callbacks::last.swipeStatus & 0x2004u, 0u);
    EXPECT_GT(Callbacks::last.lineCount, 300u);
    EXPECT_GE(Callbacks::last.rawLineCount, 100u);
    // Columns 0..7 white, the middle holds ridges.
    int dark = 0;
    for (int r = 0; r < 300; ++r) {
      EXPECT_EQ(image.pixels[r * 256 + 3], 255);
      for (int col = 8; col < 248; ++col) dark += image.pixels[r * 256 + col] < 128;
    }
    EXPECT_GT(dark, 5000);
  }
}

TEST_F(SwipeControl, ReconstructionFollowsTheFingerRows) {
  // A finger that darkens from top to bottom shows where its rows land: the
  // image comes out upside down (sensor control turns it upright).
  std::vector<uint8_t> finger(256 * 300, 255), flipped(256 * 300, 255);
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 256; ++c) {
      finger[r * 256 + c] = static_cast<uint8_t>(230 - r * 2 / 3);
      flipped[(299 - r) * 256 + c] = finger[r * 256 + c];
    }
  zynSimSetFinger(finger.data());
  Apply();
  ASSERT_EQ(FPSZYN_GetFPImageEx(&image, 5000, nullptr), 0);
  EXPECT_LT(MeanDifference(image, flipped, 20, 280), 4.0);
}

TEST_F(SwipeControl, NinetyNineLinesGiveNoImage) {
  script.rawLines = 99;
  Apply();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 5000, &Callbacks::Record), 104);
  EXPECT_EQ(Callbacks::last.swipeStatus, 0x2004u);
  EXPECT_TRUE(Untouched());
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.outstandingData, 0) << counters.dataFetches << " " << counters.dataFrees << " " << counters.captures;
  EXPECT_EQ(counters.dataFetches, 7);
}

// A reconstruction takes at most 2,000 raw lines; the record reports the lines
// it took, and its status is worked out from them.
TEST_F(SwipeControl, RawLineCountIsTheLinesTheReconstructionTook) {
  struct Case {
    int rawLines;
    uint32_t reported;
  };
  const Case cases[] = {{1999, 1999}, {2000, 2000}, {2001, 2000}, {2500, 2000}, {3000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawLines);
    script.rawLines = c.rawLines;
    Apply();
    Callbacks::last = {};
    ASSERT_EQ(FPSZYN_GetFPImageEx(&image, 10000, &Callbacks::Record), 0);
    EXPECT_EQ(Callbacks::last.rawLineCount, c.reported);
    EXPECT_GT(Callbacks::last.lineCount, 100u) << "an image was written";
  }
}

TEST_F(SwipeControl, FaultySensorDataStaysBounded) {
  struct Case {
    const char* name;
    int rawLines, rateRecords;
  };
  const Case cases[] = {{"rates fewer than lines", 0, 20}, {"3000 lines", 3000, 0}, {"100 lines", 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.rawLines = c.rawLines;
    script.rateRecords = c.rateRecords;
    Apply();
    const int result = FPSZYN_GetFPImageEx(&image, 10000, nullptr);
    EXPECT_TRUE(result == 0 || result == 104) << result;
  }
}

TEST_F(SwipeControl, RestingFingerWaitsUntilTheLongestTimeOut) {
  script.restForever = 1;
  script.arriveMs = 0;
  Apply();
  const uint64_t start = clock.NowMs();
  // A finger kept on the sensor until the longest time-out: result 1 and the API is dropped.
  EXPECT_EQ(FPSZYN_GetFPImage(&image, 2000), 1);
  EXPECT_GE(clock.NowMs() - start, 2000u + 10000u);
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.uninitializes, 1);
  EXPECT_TRUE(Untouched());
}

TEST_F(SwipeControl, AnswersOfTheSensor) {
  struct Case {
    const char* name;
    void (*setup)(ZynSimScript&);
    int expected;
  };
  const Case cases[] = {
      {"no finger", [](ZynSimScript& s) { s.noFinger = 1; }, 104},
      {"cannot open", [](ZynSimScript& s) { s.connected = 0; }, 102},
      {"lost mid-swipe", [](ZynSimScript& s) { s.disconnectAfterMs = 600; }, 1},
      {"open refused", [](ZynSimScript& s) { s.openAnswer = 105; }, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zynSimDefaultScript(&script);
    c.setup(script);
    Apply();
    FPSZYN_SensorPowerOff();
    EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 3000, nullptr), c.expected);
    EXPECT_TRUE(Untouched());
  }
}

TEST_F(SwipeControl, LongRawTimeOutRunsAtMostTwoSteps) {
  script.noFinger = 1;
  Apply();
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 12000, nullptr), 104);
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.captures, 2);
  EXPECT_LT(clock.NowMs() - start, 2u * 2u * 5000u + 2000u);
}

TEST_F(SwipeControl, CallbackStopsTheRunningStep) {
  // An answer 0 stops the running 5 s step of a long raw-mode capture; the
  // next step starts and asks the callback again. Each stopped step reports
  // once in its first phase and once in its second.
  Callbacks::stopAfter = 3;
  Apply();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 15000, &Callbacks::Record), 104);
  EXPECT_EQ(Callbacks::codes.size(), 3u + 2u + 2u);
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.captures, 3);
}

TEST_F(SwipeControl, CallbackCallingBackGetsTheLockFailure) {
  Apply();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 10000, &Callbacks::CallsBack), 0);
  EXPECT_EQ(Callbacks::reentryAnswer, -1);
  EXPECT_EQ(Callbacks::reentryLines, 77);
  // The lock was given back exactly once: the next call takes it.
  EXPECT_EQ(FPSZYN_SetCaptureMode(kReconstruct), 0);
}

TEST_F(SwipeControl, NonRawCaptureWritesTheSensorImage) {
  ASSERT_EQ(FPSZYN_SetCaptureMode(0), 0);
  Apply();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 3000, nullptr), 0);
  EXPECT_FALSE(Untouched());
  script.noFinger = 1;
  Apply();
  EXPECT_EQ(FPSZYN_GetFPImageEx(&image, 3000, nullptr), 104);
}

TEST_F(SwipeControl, QueryTimeOutIsAtLeast300ms) {
  script.noFinger = 1;
  Apply();
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(FPSZYN_GetQueryFPImageEx(100, nullptr), 0);
  EXPECT_GE(clock.NowMs() - start, 300u);
  EXPECT_LT(clock.NowMs() - start, 2000u);
}

TEST_F(SwipeControl, UnusableSensorLinkEndsAfterItsPause) {
  // Without raw mode a capture and a finger query whose sensor cannot be
  // opened answer 102 after the lock is given back and 50 ms have passed.
  struct Case {
    const char* name;
    int (*call)(SensorImage*);
  };
  const Case cases[] = {
      {"capture", [](SensorImage* image) { return FPSZYN_GetFPImageEx(image, 3000, nullptr); }},
      {"query", [](SensorImage*) { return FPSZYN_GetQueryFPImageEx(3000, nullptr); }},
  };
  ASSERT_EQ(FPSZYN_SetCaptureMode(0), 0);
  script.connected = 0;
  Apply();
  FPSZYN_SensorPowerOff();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(c.call(&image), 102);
    EXPECT_EQ(clock.NowMs() - start, 50u);
  }
}

TEST_F(SwipeControl, QueryReportsTheFinger) {
  script.arriveMs = 0;
  Apply();
  Callbacks::stopAfter = 4;
  EXPECT_EQ(FPSZYN_GetQueryFPImageEx(3000, &Callbacks::Record), 0);
  ASSERT_GE(Callbacks::codes.size(), 2u);
  EXPECT_EQ(Callbacks::codes[0], 0);
}

TEST_F(SwipeControl, SensorInformationIsBoundedAndTerminated) {
  std::vector<char> info(512, 'x'), config(512, 'x');
  Apply();
  ASSERT_EQ(FPSZYN_GetSensorInfo(info.data(), config.data()), 0);
  EXPECT_NE(std::string(config.data()).find(" ver 3.70"), std::string::npos);
  script.configUnterminated = 1;
  Apply();
  ASSERT_EQ(FPSZYN_GetSensorInfo(info.data(), config.data()), 0);
  EXPECT_EQ(config[511], '\0');
  script.connected = 0;
  Apply();
  FPSZYN_SensorPowerOff();
  EXPECT_EQ(FPSZYN_GetSensorInfo(info.data(), config.data()), 1);
}

TEST_F(SwipeControl, StatusFollowsTheSensor) {
  Apply();
  EXPECT_EQ(FPSZYN_CheckSensorStatus(), 0);
  script.connected = 0;
  Apply();
  FPSZYN_SensorPowerOff();
  EXPECT_EQ(FPSZYN_CheckSensorStatus(), 1);
}

TEST_F(SwipeControl, DriverVersionFromTheDriverFile) {
  const auto drivers = plat::paths::SystemFolder() / "drivers";
  std::filesystem::create_directories(drivers);
  std::filesystem::remove(drivers / "zyn1012.sys");
  std::ofstream(drivers / "zyn101x.sys") << "FileVersion=1.3.1.0\n";
  char text[SWIPECTL_DRIVER_VERSION_SIZE] = {};
  FPSZYN_GetDriverVersion(text);
  EXPECT_STREQ(text, "1.3.1.0");
  std::ofstream(drivers / "zyn101x.sys") << "FileVersion=" << std::string(500, '9') << "\n";
  FPSZYN_GetDriverVersion(text);
  EXPECT_EQ(std::strlen(text), SWIPECTL_DRIVER_VERSION_SIZE - 1u);
  std::filesystem::remove(drivers / "zyn101x.sys");
  FPSZYN_GetDriverVersion(text);
  EXPECT_STREQ(text, "Unknwon");
}

TEST_F(SwipeControl, ReconstructionExportTurnsZeroIntoOne) {
  std::vector<uint8_t> lines, rates;
  for (int bin = 24, i = 0; bin >= 18; --bin)
    for (int k = 0; k < 20; ++k, ++i) {
      lines.insert(lines.end(), 240, static_cast<uint8_t>(i % 2 ? 0 : 90));
      for (int j = 0; j < 26; ++j) rates.push_back(j <= bin ? 200 : 180);
    }
  std::vector<uint8_t> out(SWIPECTL_MAX_OUT_LINES * 240, 0);
  int n = -1;
  FPSZYN_GetImageReconstruction(lines.data(), 140, rates.data(), out.data(), &n);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n * 240; ++i) ASSERT_NE(out[i], 0) << i;
  FPSZYN_GetImageReconstruction(nullptr, 140, rates.data(), out.data(), &n);
  EXPECT_EQ(n, 0);
}

TEST_F(SwipeControl, BinarizedImageIsBlackAndWhite) {
  std::vector<uint8_t> lines(300 * 256);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<uint8_t>((i / 256) % 2 ? 30 : 220);
  std::vector<uint8_t> out(256 * 300, 7);
  FPSZYN_BinarizeImage(lines.data(), 300, 256, out.data());
  for (uint8_t v : out) ASSERT_TRUE(v == 0 || v == 255);
  FPSZYN_BinarizeImage(lines.data(), 10, 240, out.data());  // smaller than an image: the rest is white
  EXPECT_EQ(out[256 * 299], 255);
}

// The lock across processes: real clock, real children.
class SwipeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    zynSimReset();
    ASSERT_EQ(FPSZYN_SetCaptureMode(kReconstruct), 0);
  }
  static uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // A child that captures with the given script and writes into `pipe` the
  // time it starts its capture and the time the capture returned.
  static pid_t CaptureInChild(const ZynSimScript& script, int pipeFd, int timeoutMs = 3000) {
    const pid_t pid = fork();
    if (pid == 0) {
      zynSimSetScript(&script);
      SensorImage image;
      const uint64_t start = NowMs();
      if (write(pipeFd, &start, sizeof(start)) != sizeof(start)) _exit(3);
      const int result = FPSZYN_GetFPImageEx(&image, timeoutMs, nullptr);
      const uint64_t end = NowMs();
      if (write(pipeFd, &end, sizeof(end)) != sizeof(end)) _exit(3);
      _exit(result == 0 ? 0 : 1);
    }
    return pid;
  }
  static uint64_t ReadStamp(int fd) {
    uint64_t stamp = 0;
    return read(fd, &stamp, sizeof(stamp)) == static_cast<ssize_t>(sizeof(stamp)) ? stamp : 0;
  }
};

TEST_F(SwipeLock, SecondProcessWaitsWhileACaptureRuns) {
  // The child's finger rests 5 s on the sensor, so its capture holds the call
  // lock that long; the margins below are seconds, so a loaded machine's
  // scheduling delays cannot decide the outcome.
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.arriveMs = 0;
  script.restMs = 5000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = CaptureInChild(script, fds[1], 20000);
  ASSERT_GT(child, 0);
  ASSERT_NE(ReadStamp(fds[0]), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the child is inside its capture
  FPSZYN_SetLED(0, 0);  // takes no lock: returns at once
  const uint64_t ledReturned = NowMs();
  EXPECT_EQ(FPSZYN_CheckSensorStatus(), 0);  // waits for the lock
  const uint64_t statusReturned = NowMs();
  const uint64_t childEnd = ReadStamp(fds[0]);
  ASSERT_NE(childEnd, 0u);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(ledReturned + 2500, childEnd) << "the LED call did not wait for the capture";
  // The child gives the lock back shortly before its call returns.
  EXPECT_GT(statusReturned + 2500, childEnd) << "the status call waited for the capture's lock";
  close(fds[0]);
  close(fds[1]);
  FPSZYN_SensorPowerOff();
}

TEST_F(SwipeLock, HolderKilledMidCallDoesNotBlockTheNextCaller) {
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.restForever = 1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = CaptureInChild(script, fds[1]);
  ASSERT_GT(child, 0);
  ASSERT_NE(ReadStamp(fds[0]), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const uint64_t start = NowMs();
  EXPECT_EQ(FPSZYN_SetOpenMode(0), 0);
  EXPECT_LT(NowMs() - start, 3000u);
  close(fds[0]);
  close(fds[1]);
}

// The shared section as the library lays it out.
struct Section {
  int8_t busy;
  uint8_t reserved[3];
  uint32_t holder;
  int32_t holderPid;
  uint32_t holdMs;
  uint32_t beat;
};

// A caller killed after it took the busy flag but before it held the lock
// (here while it waits for the lock's mutex, which another process holds)
// leaves nothing that keeps the next caller waiting for the bound (30 s).
TEST_F(SwipeLock, ACallerKilledBeforeItHoldsTheLockBlocksNobody) {
  plat::SharedMemory section = plat::SharedMemory::Create("Global\\TAVRIN_SWIPECTL_SHARED", sizeof(Section));
  ASSERT_TRUE(section.Valid());
  const auto* shared = static_cast<const volatile Section*>(section.Map(sizeof(Section)));
  ASSERT_NE(shared, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    // Holds the lock's mutex (under both of its names) outside any call.
    plat::Mutex local = plat::Mutex::Create("TAVRIN_SWIPECTL_OPEN_MUTEX", true);
    plat::Mutex global = plat::Mutex::Create("Global\\TAVRIN_SWIPECTL_OPEN_MUTEX", true);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) pause();
  }
  ASSERT_GT(owner, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const pid_t caller = fork();
  if (caller == 0) _exit(FPSZYN_SetOpenMode(0) == 0 ? 0 : 3);
  ASSERT_GT(caller, 0);
  for (int i = 0; i < 20000 && shared->busy == 0; ++i) usleep(1000);
  EXPECT_EQ(shared->busy, 1) << "the caller took the busy flag";
  EXPECT_EQ(shared->holder, 0u) << "and waits for the mutex";
  kill(caller, SIGKILL);
  waitpid(caller, nullptr, 0);
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  const uint64_t start = NowMs();
  EXPECT_EQ(FPSZYN_SetOpenMode(0), 0);
  EXPECT_LT(NowMs() - start, 10000u) << "the next caller waited out the bound";
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SwipeLock, SecondProcessWaitsForTheWholeOfALongCapture) {
  // A finger that rests on the sensor keeps a 40 s capture or query in its first
  // phase for 40 s and in its second until the longest time-out, 80 s more: the
  // call holds the lock longer than its longest time-out plus the 30 s bound. A
  // status query of another process waits for it all the same, on one timeline
  // shared by both processes.
  struct Case {
    const char* name;
    int (*call)();
    int answer;
  };
  const Case cases[] = {
      {"raw capture", [] { SensorImage image; return FPSZYN_GetFPImage(&image, 40000); }, 1},
      {"raw query", [] { return FPSZYN_GetQueryFPImage(40000); }, 0},
  };
  plat::SharedMemory section = plat::SharedMemory::Create("Global\\TAVRIN_SWIPECTL_SHARED", sizeof(Section));
  ASSERT_TRUE(section.Valid());
  const auto* shared = static_cast<const Section*>(section.Map(sizeof(Section)));
  ASSERT_NE(shared, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* time = sensorctl_test::LockStepClock::MakeShared();
    ASSERT_NE(time, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      sensorctl_test::LockStepClock clock(time, 1);
      plat::ScopedClock scoped(clock);
      ZynSimScript script;
      zynSimDefaultScript(&script);
      script.arriveMs = 0;
      script.restForever = 1;
      zynSimSetScript(&script);
      const uint64_t stamps[3] = {clock.NowMs(), static_cast<uint64_t>(c.call()), clock.NowMs()};
      clock.Leave();
      _exit(write(fds[1], stamps, sizeof(stamps)) == sizeof(stamps) ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    // Time stands still until this process sleeps in its wait for the lock.
    for (int i = 0; i < 10000 && shared->holder == 0; ++i) usleep(1000);
    ASSERT_NE(shared->holder, 0u) << "the child holds the lock";
    int status = 0;
    uint64_t returned = 0;
    {
      sensorctl_test::LockStepClock clock(time, 0);
      plat::ScopedClock scoped(clock);
      status = FPSZYN_CheckSensorStatus();
      returned = clock.NowMs();
      clock.Leave();
    }
    uint64_t stamps[3] = {};
    EXPECT_EQ(read(fds[0], stamps, sizeof(stamps)), static_cast<ssize_t>(sizeof(stamps)));
    int exit = 0;
    waitpid(child, &exit, 0);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
    EXPECT_EQ(stamps[1], static_cast<uint64_t>(c.answer));
    EXPECT_GT(stamps[2] - stamps[0], 80000u + 30000u) << "the call held the lock beyond its time-out and the bound";
    EXPECT_EQ(status, 0) << "the status query gave up while the call was still working";
    EXPECT_EQ(FPSZYN_LockFailed(), 0);
    EXPECT_GE(returned + 50, stamps[2]) << "the status query waited for the call";
    FPSZYN_SensorPowerOff();
    close(fds[0]);
    close(fds[1]);
    sensorctl_test::LockStepClock::FreeShared(time);
  }
}

TEST_F(SwipeLock, WaiterFollowsTheTimeOutTheLiveHolderPublished) {
  // A live process holds the lock for a call that may run `holdMs`; on the
  // virtual clock the waiter gives up only after that and the 30 s bound, and
  // then says that the lock, not the sensor, failed.
  struct Case {
    uint32_t holdMs;
    uint64_t givesUpAfter;
  };
  const Case cases[] = {{0, 30000}, {120000, 150000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holdMs);
    // A live process that is killed and reaped however the case ends.
    struct Holder {
      pid_t pid = fork();
      ~Holder() {
        if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
      }
    } live;
    if (live.pid == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(live.pid, 0);
    const pid_t holder = live.pid;
    plat::SharedMemory section = plat::SharedMemory::Create("Global\\TAVRIN_SWIPECTL_SHARED", sizeof(Section));
    ASSERT_TRUE(section.Valid());
    auto* shared = static_cast<Section*>(section.Map(sizeof(Section)));
    ASSERT_NE(shared, nullptr);
    *shared = {1, {}, uint32_t(holder) | 0x80000000u, holder, c.holdMs, 0};
    {
      plat::VirtualClock clock;
      plat::ScopedClock scoped(clock);
      EXPECT_EQ(FPSZYN_CheckSensorStatus(), 1);
      EXPECT_EQ(FPSZYN_LockFailed(), 1);
      EXPECT_GE(clock.NowMs(), c.givesUpAfter);
      EXPECT_LT(clock.NowMs(), c.givesUpAfter + 1000);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    live.pid = 0;
    EXPECT_EQ(FPSZYN_SetOpenMode(0), 0) << "a dead holder's marks are cleared";
    EXPECT_EQ(FPSZYN_LockFailed(), 0);
  }
}

TEST_F(SwipeLock, StaleBusyFlagWithoutHolderIsTakenOverAfterTheBound) {
  // Marks without a lock holder, left by a process that died before it
  // marked itself, or written by another user of the section, who may name
  // a process that lives on (here init): taken over once the bound has passed.
  struct Case {
    const char* what;
    int8_t busy;
    int32_t claim;
  };
  const Case cases[] = {{"a busy flag alone", 1, 0},
                        {"a claim of a living process", 0, 1},
                        {"a busy flag and a claim of a living process", 1, 1}};
  plat::SharedMemory section = plat::SharedMemory::Create("Global\\TAVRIN_SWIPECTL_SHARED", sizeof(Section));
  ASSERT_TRUE(section.Valid());
  auto* shared = static_cast<Section*>(section.Map(sizeof(Section)));
  ASSERT_NE(shared, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *shared = {c.busy, {}, 0, c.claim, 0, 0};
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    EXPECT_EQ(FPSZYN_SetOpenMode(0), 0);
    EXPECT_EQ(FPSZYN_LockFailed(), 0);
    EXPECT_GE(clock.NowMs(), 30000u);
    EXPECT_LT(clock.NowMs(), 31000u);
    EXPECT_EQ(shared->busy, 0);  // given back after the call
    EXPECT_EQ(shared->holderPid, 0);
  }
}

}  // namespace

namespace {

TEST_F(SwipeControl, DefaultFingerFromTheSettingsFile) {
  const auto folder = plat::paths::SettingsRoot() / "standins";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::string content;
    bool used;
  };
  std::string pgm = "P5 256 300 255\n" + std::string(256 * 300, static_cast<char>(90));
  const Case cases[] = {
      {"pgm", pgm, true},
      {"raw", std::string(256 * 300, static_cast<char>(90)), true},
      {"short pgm", pgm.substr(0, 1000), false},
      {"wrong size", "P5 255 300 255\n" + std::string(255 * 300, static_cast<char>(90)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(folder / "zynsensor.finger", std::ios::binary | std::ios::trunc) << c.content;
    zynSimSetFinger(nullptr);
    ASSERT_EQ(FPSZYN_SetCaptureMode(0), 0);  // the sensor's own image shows the finger as it is
    Apply();
    ASSERT_EQ(FPSZYN_GetFPImageEx(&image, 3000, nullptr), 0);
    EXPECT_EQ(image.pixels[150 * 256 + 128] == 90, c.used);
  }
  std::filesystem::remove(folder / "zynsensor.finger");
  zynSimSetFinger(nullptr);
}

}  // namespace
