// Time for the whole system: every time-out goes through the process clock, so
// tests can install a virtual clock that advances when a waiter sleeps.
#pragma once

#include <cstdint>
#include <memory>

#include "plat/export.h"

namespace plat {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class PLAT_EXPORT Clock {
 public:
  virtual ~Clock();
  // Monotonic milliseconds since an arbitrary start.
  virtual uint64_t NowMs() const = 0;
  // Monotonic nanoseconds, for the performance counter.
  virtual uint64_t NowNs() const = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The clock in force for the process (the system clock unless a test set another).
PLAT_EXPORT Clock& CurrentClock();
// Installs `clock` for the process; nullptr restores the system clock.
PLAT_EXPORT void SetClock(Clock* clock);

// GetTickCount: milliseconds, 32 bits, wrapping.
PLAT_EXPORT uint32_t TickCount();
// Milliseconds from `start` to `now` across a wrap of the tick count.
inline uint32_t TicksSince(uint32_t start, uint32_t now) { return now - start; }
// QueryPerformanceCounter / QueryPerformanceFrequency.
PLAT_EXPORT int64_t PerformanceCounter();
PLAT_EXPORT int64_t PerformanceFrequency();
PLAT_EXPORT void Sleep(uint32_t ms);

// A clock that stands still until advanced; a sleep advances it by the time slept
// and returns at once. `startMs` lets tests place the tick count near its wrap.
class PLAT_EXPORT VirtualClock : public Clock {
 public:
  explicit VirtualClock(uint64_t startMs = 0);
  ~VirtualClock() override;
  uint64_t NowMs() const override;
  uint64_t NowNs() const override;
  void SleepMs(uint32_t ms) override;
  void Advance(uint64_t ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Real time slowed down `factor` times (tests): a library's fixed waits for a
// thread of the simulated bus last `factor` times as long on a starved machine,
// while every time the library and the test measure follows the same clock.
class PLAT_EXPORT SlowedClock : public Clock {
 public:
  explicit SlowedClock(uint32_t factor);
  uint64_t NowMs() const override;
  uint64_t NowNs() const override;
  void SleepMs(uint32_t ms) override;

 private:
  uint32_t factor_;
  uint64_t startNs_;
};

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace plat
