// A unit's motion detector used by two emulation runs at once, as when a
// stopped run's signal thread is still ending while the next run begins:
// each batch is taken whole, so no touch is counted twice or lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "nav_motion_detector.h"
#include "nav_types.h"

namespace zynsvc::nav {
namespace {

// A batch of one finger-presence line, with a finger on the sensor or none.
std::unique_ptr<NAVInput> presenceBatch(bool finger) {
  auto input = std::make_unique<NAVInput>();
  std::memset(input.get(), 0, sizeof(NAVInput));
  input->tickCount = 1000;
  input->linesPerRead = kNavLinesPerRead;
  input->cbRead = kNavLineBytes;
  uint8_t* line = input->lines;
  line[0] = line[1] = 0x01;
  line[2] = 3;
  std::memset(line + kFingerSampleFirst, finger ? 40 : 220, kFingerSamples);
  return input;
}

TEST(NavMotionDetectorThreads, TwoRunsUsingAUnitsDetectorAtOnceCountEveryTouchOnce) {
  std::atomic<uint8_t> maximum{kRunningMaximumStart};
  NAV_MotionDetector detector(&maximum);
  std::atomic<int> downs{0}, ups{0};
  std::atomic<bool> go{false};
  auto run = [&](bool finger) {
    auto batch = presenceBatch(finger);
    NAVReport report{};
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      detector.run(*batch, report);
      for (const NAVEvent& e : report.events) {
        downs += e.code == kNavFingerDown;
        ups += e.code == kNavFingerUp;
        if (e.code == kNavEnd) break;
      }
    }
  };
  std::thread on(run, true), off(run, false);
  go = true;
  on.join();
  off.join();
  EXPECT_GE(downs.load(), 1);
  EXPECT_EQ(downs - ups, detector.fingerPresent() ? 1 : 0) << downs << " finger-down and " << ups << " finger-up events";
}

}  // namespace
}  // namespace zynsvc::nav
