// A clock that two processes share: time stands still while either of them
// runs and advances, while both sleep, to the earlier of their wake-up times.
// Both see one timeline however the machine schedules them, so a wait of one
// process can be measured against the other's call without real seconds.
#pragma once

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "plat/clock.h"

namespace sensorctl_test {

class LockStepClock : public plat::Clock {
 public:
  static constexpr uint64_t kRunning = UINT64_MAX - 1;
  static constexpr uint64_t kGone = UINT64_MAX;  // out of the game: holds no time back
  struct Shared {
    std::atomic<uint64_t> now;
    std::atomic<uint64_t> wake[2];
  };
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

  // Made before the fork; both participants start running.
  static Shared* MakeShared() {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* shared = new (memory) Shared{};
    shared->wake[0] = shared->wake[1] = kRunning;
    return shared;
  }
  static void FreeShared(Shared* shared) { munmap(shared, sizeof(Shared)); }

  LockStepClock(Shared* shared, int me) : shared_(shared), me_(me) {}
  uint64_t NowMs() const override { return shared_->now.load(); }
  uint64_t NowNs() const override { return shared_->now.load() * 1000000u; }
  void SleepMs(uint32_t ms) override {
    const uint64_t wake = shared_->now.load() + ms;  // nobody advances time while this one runs
    shared_->wake[me_] = wake;
    for (unsigned spin = 0;; ++spin) {
      uint64_t now = shared_->now.load();
      if (now >= wake) break;
      uint64_t next = kGone;
      bool running = false;
      for (const auto& w : shared_->wake) {
        const uint64_t v = w.load();
        running = running || v == kRunning;
        next = std::min(next, v);
      }
      if (!running && next > now && next != kGone)
        shared_->now.compare_exchange_strong(now, next);
      else if (spin < 1000)
        sched_yield();
      else
        usleep(50);
    }
    shared_->wake[me_] = kRunning;
  }
  // This participant takes no more part: the other's sleeps end on time.
  void Leave() { shared_->wake[me_] = kGone; }

 private:
  Shared* shared_;
  int me_;
};

}  // namespace sensorctl_test
