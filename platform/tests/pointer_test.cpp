// The pointer facility: the recording backend keeps each mouse_event with its
// clock time; without a display it is the one that serves; on a display the
// XTest backend sends motion, buttons and wheel notches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plat/clock.h"
#include "plat/pointer.h"

namespace plat {
namespace {

// ScopedClock installs a VirtualClock that starts at 1000 and moves on 10 per call. The nth kept
// event must therefore carry 1000 + 10*n. The refused fourth call still advances the clock but
// keeps nothing, so three events remain.
TEST(PointerTest, RecordingKeepsEachCallWithItsClockTime) {
  VirtualClock clock(1000);
  ScopedClock scoped(clock);
  RecordingPointer pointer;
  struct Case {
    uint32_t flags;
    int32_t dx, dy, wheel;
    bool sent;
    PointerEvent kept;  // time filled in below
  };
  // The kept values show the filtering. A move keeps dx/dy but drops the wheel value 99. A click
  // drops dx/dy. A wheel event keeps only the wheel amount.
  const Case cases[] = {
      {MOUSEEVENTF_MOVE, 5, -7, 99, true, {MOUSEEVENTF_MOVE, 5, -7, 0, 0}},
      {MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP, 3, 3, 0, true,
       {MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP, 0, 0, 0, 0}},
      {MOUSEEVENTF_WHEEL, 0, 0, -WHEEL_DELTA, true, {MOUSEEVENTF_WHEEL, 0, 0, -WHEEL_DELTA, 0}},
      {0x8000, 1, 1, 0, false, {}},  // no known flag: refused, nothing kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pointer.SendMouse(c.flags, c.dx, c.dy, c.wheel), c.sent) << c.flags;
    clock.Advance(10);
  }
  const auto events = pointer.Events();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].flags, cases[i].kept.flags) << i;
    EXPECT_EQ(events[i].dx, cases[i].kept.dx) << i;
    EXPECT_EQ(events[i].dy, cases[i].kept.dy) << i;
    EXPECT_EQ(events[i].wheel, cases[i].kept.wheel) << i;
    EXPECT_EQ(events[i].timeMs, 1000u + 10 * i) << i;
  }
  pointer.Clear();
  EXPECT_TRUE(pointer.Events().empty());
}

TEST(PointerTest, WithoutDisplayTheRecordingBackendServes) {
  // DISPLAY is saved and unset so that OpenPointer has to fall back to recording. It is put back
  // at the end only if it was set before.
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(OpenPointer()->Backend(), "recording");
  std::string why;
  // A display name that names no running display must give null and fill in a reason.
  EXPECT_EQ(OpenXTestPointer(&why, std::string(":987654")), nullptr);
  EXPECT_FALSE(why.empty());
  if (saved) setenv("DISPLAY", previous.c_str(), 1);
}

TEST(PointerTest, XTestBackendMovesAndClicksOnARealDisplay) {
  const char* display = std::getenv("DISPLAY");
  // With no display, or one that cannot be opened, the test is skipped rather than failed. The
  // move of (1,1) and then (-1,-1) leaves the pointer where it was, and zero flags must be
  // refused.
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP() << "no display ($DISPLAY unset): the XTest backend is not exercised";
  }
  std::string why;
  std::unique_ptr<Pointer> pointer = OpenXTestPointer(&why);
  if (!pointer) GTEST_SKIP() << "the XTest backend cannot open the display: " << why;
  EXPECT_EQ(pointer->Backend(), "XTest");
  EXPECT_TRUE(pointer->SendMouse(MOUSEEVENTF_MOVE, 1, 1, 0));
  EXPECT_TRUE(pointer->SendMouse(MOUSEEVENTF_MOVE, -1, -1, 0));
  EXPECT_FALSE(pointer->SendMouse(0, 0, 0, 0));
}

}  // namespace
}  // namespace plat
