/*
 * Tests the clock functions under a VirtualClock installed by ScopedClock and under the system
 * clock, including the wrap of the 32-bit tick count.
 */
#include <gtest/gtest.h>
#include <time.h>

#include "plat/clock.h"

namespace plat {
namespace {

uint64_t RealMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Reads real monotonic milliseconds, unaffected by any virtual clock, so the test can show that
  // virtual sleeps take no real time.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(Clock, TickCountWrapsAndElapsedTimeSurvivesTheWrap) {
  // Starts at 0xFFFFFFF5. Adding 30 gives 2^32 + 19, so the 32-bit tick reads 19, yet TicksSince
  // still measures 30.
  VirtualClock clock(0xFFFFFFFFull - 10);
  ScopedClock scoped(clock);
  const uint32_t start = TickCount();
  EXPECT_EQ(start, 0xFFFFFFF5u);
  Sleep(30);
  const uint32_t now = TickCount();
  EXPECT_EQ(now, 19u);  // wrapped
  EXPECT_EQ(TicksSince(start, now), 30u);
}

TEST(Clock, VirtualSleepAdvancesOnlyTheVirtualTime) {
  VirtualClock clock(1000);
  {
    ScopedClock scoped(clock);
    const uint64_t realBefore = RealMs();
    Sleep(60000);
    EXPECT_EQ(TickCount(), 61000u);
    // The counter runs in nanoseconds: 61000 ms is 61000 * 10^6, matching the frequency of 10^9
    // checked below.
    EXPECT_EQ(PerformanceCounter(), 61000ll * 1000000);
    EXPECT_LT(RealMs() - realBefore, 5000u);  // a minute of virtual time took no real minute
    clock.Advance(5);
    EXPECT_EQ(CurrentClock().NowMs(), 61005u);
  }
  EXPECT_NE(&CurrentClock(), &clock);  // the system clock is back
}

TEST(Clock, SystemClockIsMonotonicAndSleeps) {
  const int64_t c0 = PerformanceCounter();
  const uint64_t t0 = CurrentClock().NowMs();
  Sleep(20);
  EXPECT_GE(CurrentClock().NowMs() - t0, 20u);
  EXPECT_GT(PerformanceCounter(), c0);
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
}

}  // namespace
}  // namespace plat
