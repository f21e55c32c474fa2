#include "ipc_table_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ipc_futex.h"
#include "ipc_process.h"
#include "ipc_shared_table.h"

namespace plat::ipc {
namespace {

timespec Relative(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The word: the holder's process id in the low bits (ids stay below 2^22),
// above it the count of takings, and the sleepers bit on top.
constexpr uint32_t kPidBits = 22;
constexpr uint32_t kPidMask = (1u << kPidBits) - 1;
constexpr uint32_t kSleepers = 1u << 31;
constexpr uint32_t kTakingsMask = ~(kPidMask | kSleepers);

constexpr int64_t kStuckNs = int64_t{kTableLockStuckMs} * 1'000'000;
// A waiter sleeps at most this long at a time: the sleepers bit may be
// cleared by anyone, and a wake that never comes costs one slice.
constexpr int64_t kSliceNs = 2'000'000;
// A holder is asked whether it still runs once the word has stayed the same
// this long (most holdings end well before).
constexpr int64_t kGoneCheckNs = 1'000'000;

uint32_t Holder(uint32_t word) { return word & kPidMask; }
uint32_t TakenBy(uint32_t word, uint32_t pid) {
  return (((word & kTakingsMask) + (1u << kPidBits)) & kTakingsMask) | pid;
}

// Takes the word for process `pid` by `deadline`.
bool TakeWord(std::atomic<uint32_t>* word, uint32_t pid, int64_t deadline) {
  uint32_t seen = word->load(std::memory_order_relaxed);
  if (Holder(seen) == 0 &&
      word->compare_exchange_strong(seen, TakenBy(seen, pid), std::memory_order_acquire, std::memory_order_relaxed))
    return true;
  uint32_t watched = seen & ~kSleepers;
  int64_t since = MonotonicNowNs();
  for (;;) {
    const int64_t now = MonotonicNowNs();
    if ((seen & ~kSleepers) != watched) {
      watched = seen & ~kSleepers;
      since = now;
    }
    const uint32_t holder = Holder(seen);
    // This process's own id is no stale holder: its threads take the word one
    // at a time, so it is another copy of this code (or a written word).
    const bool takeOver = holder == 0 || now - since >= kStuckNs ||
                          (now - since >= kGoneCheckNs && holder != pid && ProcessGone(static_cast<int32_t>(holder)));
    if (takeOver) {
      // Taken after a wait: others may sleep on the word as well.
      if (word->compare_exchange_strong(seen, TakenBy(seen, pid) | kSleepers, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return true;
      continue;
    }
    if (now >= deadline) return false;
    if (!(seen & kSleepers)) {
      if (!word->compare_exchange_strong(seen, seen | kSleepers, std::memory_order_relaxed)) continue;
      seen |= kSleepers;
    }
    FutexWait(word, seen, std::min(kSliceNs, deadline - now));
    seen = word->load(std::memory_order_relaxed);
  }
}

}  // namespace

// What the threads of this process take before the word of a table: a futex
// word of the process's own (0 free, 1 held, 2 held and someone sleeps).
class LocalTableLock {
 public:
  bool LockUntil(int64_t deadline) {
    uint32_t state = 0;
    if (state_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return true;
    if (state != 2) state = state_.exchange(2, std::memory_order_acquire);
    while (state != 0) {
      const int64_t left = deadline - MonotonicNowNs();
      if (left <= 0) return false;
      const timespec ts = Relative(left);
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, 2u, &ts, nullptr, 0);
      state = state_.exchange(2, std::memory_order_acquire);
    }
    return true;
  }
  void Unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // In the child of a fork no thread holds it.
  void Forget() { state_.store(0, std::memory_order_relaxed); }

  std::atomic<const void*> table{nullptr};

 private:
  std::atomic<uint32_t> state_{0};
};

namespace {

// One local lock per table address, taken in order and never given back (a
// process maps a handful of tables). Past the last, tables share the first:
// no thread holds two table locks at once.
constexpr size_t kMaxLocalLocks = 256;
LocalTableLock g_localLocks[kMaxLocalLocks];

void ForgetLocalLocks() {
  for (LocalTableLock& lock : g_localLocks) lock.Forget();
}

LocalTableLock* LocalLockOf(const TableHeader* table) {
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, ForgetLocalLocks) == 0;
  (void)forkHandled;
  for (LocalTableLock& lock : g_localLocks) {
    const void* owner = lock.table.load(std::memory_order_acquire);
    if (owner == table) return &lock;
    if (owner == nullptr && (lock.table.compare_exchange_strong(owner, table) || owner == table)) return &lock;
  }
  return &g_localLocks[0];
}

}  // namespace

TableLock::TableLock(TableHeader* table) : local_(LocalLockOf(table)) {
  const int64_t deadline = MonotonicNowNs() + int64_t{kTableLockWaitMs} * 1'000'000;
  if (!local_->LockUntil(deadline)) return;
  pid_ = static_cast<uint32_t>(CurrentProcess().pid) & kPidMask;
  if (TakeWord(&table->lock, pid_, deadline)) {
    word_ = &table->lock;
  } else {
    local_->Unlock();
  }
}

TableLock::~TableLock() {
  if (!word_) return;
  // Cleared only while it still names this process: one that took it over
  // (this process was stopped too long) keeps it.
  uint32_t seen = word_->load(std::memory_order_relaxed);
  while (Holder(seen) == pid_) {
    if (word_->compare_exchange_weak(seen, seen & kTakingsMask, std::memory_order_release, std::memory_order_relaxed)) {
      if (seen & kSleepers) FutexWake(word_, 1);
      break;
    }
  }
  local_->Unlock();
}

}  // namespace plat::ipc
