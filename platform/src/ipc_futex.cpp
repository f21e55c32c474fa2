/*
 * Waits on and wakes 32-bit futex words through the raw system call. FutexWaitAny uses futex_waitv
 * until the kernel reports ENOSYS, then falls back for the rest of the process to checking every
 * word and sleeping a short slice on the first.
 */
#include "ipc_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace plat::ipc {
namespace {

// Splits nanoseconds into seconds and the rest, so 2500000000 gives {2, 500000000}.
timespec RelativeTime(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

constexpr int64_t kFallbackSliceNs = 2000000;  // polling step without futex_waitv

// Must match the kernel's struct futex_waitv layout, 24 bytes.
struct WaitvEntry {  // struct futex_waitv
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(WaitvEntry) == 24);

std::atomic<bool> g_noWaitv{false};

}  // namespace

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
  // A negative timeout is clamped to zero; kForever passes no timespec.
  timespec ts = RelativeTime(std::max<int64_t>(timeoutNs, 0));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
          timeoutNs == kForever ? nullptr : &ts, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) { FutexWake(word, INT32_MAX); }

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void FutexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t count,
                  int64_t timeoutNs) {
  if (count == 1) return FutexWait(words[0], expected[0], timeoutNs);
  if (!g_noWaitv.load(std::memory_order_relaxed)) {
    WaitvEntry entries[128];
    count = std::min<size_t>(count, 128);
    for (size_t i = 0; i < count; ++i)
      entries[i] = WaitvEntry{expected[i], reinterpret_cast<uint64_t>(words[i]), FUTEX_32, 0};
    timespec deadline{};
    if (timeoutNs != kForever) {
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      // Carries whole seconds, so tv_nsec 900000000 plus 300000000 becomes one more second and
      // 200000000.
      int64_t ns = deadline.tv_nsec + std::max<int64_t>(timeoutNs, 0);
      deadline.tv_sec += ns / 1000000000;
      deadline.tv_nsec = ns % 1000000000;
    }
    long rc = syscall(SYS_futex_waitv, entries, count, 0,
                      timeoutNs == kForever ? nullptr : &deadline, CLOCK_MONOTONIC);
    // Only ENOSYS falls through; a wake, timeout or changed word returns, and callers check again.
    if (rc >= 0 || errno != ENOSYS) return;
    g_noWaitv.store(true, std::memory_order_relaxed);
  }
  // A word on its own slot wakes nothing here, so waits last at most 2 ms.
  int64_t slice = timeoutNs == kForever ? kFallbackSliceNs : std::min(timeoutNs, kFallbackSliceNs);
  for (size_t i = 0; i < count; ++i)
    if (words[i]->load() != expected[i]) return;
  FutexWait(words[0], expected[0], slice);
}

}  // namespace plat::ipc
