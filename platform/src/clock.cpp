/*
 * Supplies the process-wide clock behind TickCount, PerformanceCounter and Sleep. CurrentClock
 * returns the clock set through SetClock, or a system clock on CLOCK_MONOTONIC when none is set. A
 * VirtualClock can be swapped in, whose time moves only when advanced or slept on, or a
 * SlowedClock, which divides real elapsed time by a factor.
 */
#include "plat/clock.h"

#include <algorithm>

#include <atomic>
#include <ctime>
#include <mutex>

namespace plat {
namespace ipc {
void VirtualTimeAdvanced(uint64_t nowMs);  // ipc_queue.cpp: timer descriptors follow the clock
}  // namespace ipc

namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class SystemClock final : public Clock {
 public:
  uint64_t NowMs() const override { return MonotonicNs() / 1000000ull; }
  uint64_t NowNs() const override { return MonotonicNs(); }
  void SleepMs(uint32_t ms) override {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

SystemClock& TheSystemClock() {
  static SystemClock* clock = new SystemClock;  // never destroyed: used until the last thread ends
  return *clock;
}

// Not owned here: SetClock stores the raw pointer, and nullptr falls back to the system clock.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock::~Clock() = default;

Clock& CurrentClock() {
  Clock* clock = g_current.load(std::memory_order_acquire);
  return clock ? *clock : TheSystemClock();
}

void SetClock(Clock* clock) { g_current.store(clock, std::memory_order_release); }

// Truncating to 32 bits wraps the count about every 49.7 days.
uint32_t TickCount() { return static_cast<uint32_t>(CurrentClock().NowMs()); }
int64_t PerformanceCounter() { return static_cast<int64_t>(CurrentClock().NowNs()); }
// Matches PerformanceCounter, which counts nanoseconds.
int64_t PerformanceFrequency() { return 1000000000; }
void Sleep(uint32_t ms) { CurrentClock().SleepMs(ms); }

struct VirtualClock::State {
  std::atomic<uint64_t> nowMs;
};

VirtualClock::VirtualClock(uint64_t startMs) : state_(new State{startMs}) {}
VirtualClock::~VirtualClock() = default;
uint64_t VirtualClock::NowMs() const { return state_->nowMs.load(); }
uint64_t VirtualClock::NowNs() const { return state_->nowMs.load() * 1000000ull; }
void VirtualClock::SleepMs(uint32_t ms) { Advance(ms); }

SlowedClock::SlowedClock(uint32_t factor) : factor_(factor ? factor : 1), startNs_(MonotonicNs()) {}
uint64_t SlowedClock::NowNs() const { return (MonotonicNs() - startNs_) / factor_; }
uint64_t SlowedClock::NowMs() const { return NowNs() / 1000000ull; }
void SlowedClock::SleepMs(uint32_t ms) {
  // The real sleep is ms times the factor, so the slowed clock advances by ms: with factor 3,
  // SleepMs(100) sleeps 300 real milliseconds. Each part is at most 0x7FFFFFFF milliseconds.
  for (uint64_t left = uint64_t(ms) * factor_; left > 0;) {
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFFu));
    TheSystemClock().SleepMs(part);
    left -= part;
  }
}
void VirtualClock::Advance(uint64_t ms) {
  // fetch_add returns the old value, so adding ms again gives the new time; timer descriptors hear
  // of it only when this clock is the current one.
  uint64_t now = state_->nowMs.fetch_add(ms) + ms;
  if (&CurrentClock() == this) ipc::VirtualTimeAdvanced(now);
}

}  // namespace plat
