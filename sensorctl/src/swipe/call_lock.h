// The cross-process call lock of the swipe control: one locked call at a time
// on the whole machine. A shared section holds the busy flag and the holder
// mark; a named mutex serialises the holders. A holder that died is detected
// (its process is gone, or the mutex comes back abandoned) and never blocks the
// next caller; a call made from inside a locked call (a callback calling back)
// fails at once. A holder publishes how long the step of its call that it is
// starting may run (a capture's first phase, its second phase), and a waiter
// waits that long plus a fixed bound from the holder's latest publication, so
// that it gives up only on a holder that overran a step of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace swipe {

// The shared section: exact layout, the same in every process.
struct SharedSection {
  std::atomic<int8_t> busy;       // 0 free, 1 taken
  uint8_t reserved[3];
  std::atomic<uint32_t> holder;   // non-zero while a call runs
  std::atomic<int32_t> holderPid; // the holding process, to find a holder that died
  std::atomic<uint32_t> holdMs;   // how long the running step may hold the lock beyond the bound
  std::atomic<uint32_t> beat;     // counts the holder's publications
};
static_assert(sizeof(SharedSection) == 20, "SharedSection is 20 bytes");
static_assert(offsetof(SharedSection, holder) == 4, "holder mark at byte 4");
static_assert(std::atomic<int8_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the shared fields need lock-free atomics");

// 0 taken, -1 given up. holdMs: the longest the call may run once it holds the
// lock before it publishes again (0 for the short calls).
int AcquireOpenLock(uint32_t holdMs = 0);
void ReleaseOpenLock();
// The calling thread's locked call starts a step that may run holdMs from now.
void PublishHold(uint64_t holdMs);
// Whether the calling thread's last attempt to take the lock failed.
bool LastLockFailed();
// Whether the calling thread holds the lock (tests).
bool HoldsOpenLock();
// Drops this process's hold at unload.
void DropOpenLockAtExit();

// Holds the lock for a scope and gives it back exactly once.
class LockedCall {
 public:
  explicit LockedCall(uint64_t holdMs = 0)
      : taken_(AcquireOpenLock(static_cast<uint32_t>(std::min<uint64_t>(holdMs, UINT32_MAX))) == 0) {}
  ~LockedCall() { Release(); }
  LockedCall(const LockedCall&) = delete;
  LockedCall& operator=(const LockedCall&) = delete;
  explicit operator bool() const { return taken_; }
  void Release() {
    if (taken_) {
      taken_ = false;
      ReleaseOpenLock();
    }
  }

 private:
  bool taken_;
};

}  // namespace swipe
