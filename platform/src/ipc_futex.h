// Sleeping on 32-bit words in shared memory (process-shared futexes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace plat::ipc {

// The monotonic clock in nanoseconds, for deadlines of futex waits (safe in a
// signal handler).
inline int64_t MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline constexpr int64_t kForever = -1;

// Sleeps while *word == expected, at most `timeoutNs` (kForever: no limit).
// Returns when woken, when the word differs, or when the time is up.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs);
void FutexWakeAll(std::atomic<uint32_t>* word);
void FutexWake(std::atomic<uint32_t>* word, int count);
// Sleeps until any word differs from its expected value, is woken, or the time is
// up. Without futex_waitv (Linux before 5.16) it sleeps in short slices.
void FutexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t count,
                  int64_t timeoutNs);

}  // namespace plat::ipc
