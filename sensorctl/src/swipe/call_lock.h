// The cross-process call lock of the swipe control: one locked call at a time
// on the whole machine. A shared section holds the busy flag and the holder
// mark; a named mutex serialises the holders. A holder that died is detected
// (its process is gone, or the mutex comes back abandoned) and never blocks the
// next caller; a call made from inside a locked call (a callback calling back)
// fails at once; waits are bounded.
#pragma once

#include <atomic>
#include <cstdint>

namespace swipe {

// The shared section: exact layout, the same in every process.
struct SharedSection {
  std::atomic<int8_t> busy;       // 0 free, 1 taken
  uint8_t reserved[3];
  std::atomic<uint32_t> holder;   // non-zero while a call runs
  std::atomic<int32_t> holderPid; // the holding process, to find a holder that died
};
static_assert(sizeof(SharedSection) == 12, "SharedSection is 12 bytes");
static_assert(offsetof(SharedSection, holder) == 4, "holder mark at byte 4");
static_assert(std::atomic<int8_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the shared fields need lock-free atomics");

// 0 taken, -1 given up.
int AcquireOpenLock();
void ReleaseOpenLock();
// Whether the calling thread's last attempt to take the lock failed.
bool LastLockFailed();
// Whether the calling thread holds the lock (tests).
bool HoldsOpenLock();
// Drops this process's hold at unload.
void DropOpenLockAtExit();

// Holds the lock for a scope and gives it back exactly once.
class LockedCall {
 public:
  LockedCall() : taken_(AcquireOpenLock() == 0) {}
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
