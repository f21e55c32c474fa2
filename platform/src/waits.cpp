// Waits on one or several kernel objects across processes. A waiter checks each
// object under its directory's lock, takes the first that is signalled, or notes
// the objects' futex words and sleeps on all of them at once. A mutex held by
// another thread is checked for a dead owner before each sleep and every
// kOwnerCheckMs, so a waiter never sleeps forever behind a crashed owner.
// Every member of the group may write an object's entry: a waiter checks
// before each try that the entry still is the object its handle opened, and
// sleeps at most kEntryCheckMs at a time, so that a wait on an entry that was
// changed fails instead of sleeping on.
// Before its first sleep a waiter watches the words for a moment: most
// cross-process exchanges answer within microseconds, and waking a sleeping
// thread costs far more than that on a virtual machine whose idle processors
// halt.
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ipc_objects.h"
#include "plat/kernel_object.h"

namespace plat {
namespace {

using ipc::Kind;
using ipc::ObjectEntry;

constexpr uint32_t kOwnerCheckMs = 25;
constexpr uint32_t kEntryCheckMs = 500;
constexpr std::chrono::microseconds kWatchBeforeSleep{50};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Watches the words for a moment (never on a single processor, where the
// thread that would change them cannot run meanwhile); true when one changed.
// A thread whose watches keep missing (it waits for things that take long,
// or polls with short time-outs) watches ever more rarely: after n misses in
// a row, one wait in 2^n, down to one in 1,024; a hit brings it back to
// every wait.
bool WatchWords(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t count) {
  static const bool worthIt = std::thread::hardware_concurrency() > 1;
  thread_local uint32_t misses = 0, skip = 0;
  if (!worthIt) return false;
  if (skip > 0) {
    --skip;
    return false;
  }
  bool hit = false;
  const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
  do {
    for (int round = 0; round < 32 && !hit; ++round) {
      for (size_t i = 0; i < count && !hit; ++i) hit = words[i]->load(std::memory_order_acquire) != expected[i];
      CpuRelax();
    }
    if (hit) break;
    // Gives way to a thread waiting for this processor: it may be the one
    // that is to change the words.
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  misses = hit ? 0 : std::min<uint32_t>(misses + 1, 10);
  skip = (uint32_t{1} << misses) - 1;
  return hit;
}

uint64_t RealMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

enum class Take { Taken, Abandoned, Busy, Failed };

// Takes the object for the calling thread when it is signalled (a mutex under
// the directory lock; events and semaphores with atomic operations).
Take TryTake(ObjectEntry& e, const ipc::ProcessIdentity& me, int32_t tid) {
  switch (static_cast<Kind>(e.kind)) {
    case Kind::Event: {
      if (e.manualReset) return e.count.load() ? Take::Taken : Take::Busy;
      int32_t set = 1;  // exactly one waiter turns the flag from 1 to 0
      return e.count.compare_exchange_strong(set, 0) ? Take::Taken : Take::Busy;
    }
    case Kind::Semaphore:
      for (int32_t n = e.count.load(); n > 0;)
        if (e.count.compare_exchange_weak(n, n - 1)) return Take::Taken;
      return Take::Busy;
    case Kind::Mutex:
      if (e.count > 0) {
        if (e.ownerPid != me.pid || e.ownerStart != me.start || e.ownerTid != tid) return Take::Busy;
        if (e.count == INT32_MAX) return Take::Failed;
        ++e.count;
        return Take::Taken;
      }
      e.count = 1;
      e.ownerPid = me.pid;
      e.ownerStart = me.start;
      e.ownerTid = tid;
      e.seq.fetch_add(1);
      if (e.abandoned) {
        e.abandoned = 0;
        return Take::Abandoned;
      }
      return Take::Taken;
    default:
      return Take::Failed;
  }
}

struct Waiter {
  const KernelObject* object;
  ipc::Directory* dir;
  ObjectEntry* entry;
  uint32_t slot;
  uint32_t seq;
  bool busyMutex;          // owned by another thread when last checked
  ipc::ProcessIdentity owner;
  int32_t ownerTid;
};

// Frees mutexes whose owner thread or process is gone; true when one was freed.
bool FreeDeadOwners(Waiter* waiters, size_t count) {
  bool freed = false;
  for (size_t i = 0; i < count; ++i) {
    Waiter& w = waiters[i];
    if (!w.busyMutex) continue;
    if (ipc::ProcessAlive(w.owner) && ipc::ThreadAlive(w.owner.pid, w.ownerTid)) continue;
    w.dir->AbandonIfOwner(w.slot, w.owner, w.ownerTid);
    freed = true;
  }
  return freed;
}

WaitResult WaitOn(Waiter* waiters, size_t count, uint32_t timeoutMs) {
  Clock& clock = CurrentClock();
  bool virtualTime = dynamic_cast<VirtualClock*>(&clock) != nullptr;
  uint64_t start = clock.NowMs();
  ipc::ProcessIdentity me = ipc::CurrentProcess();
  int32_t tid = ipc::CurrentThreadId();
  std::atomic<uint32_t>* words[kMaxWaitObjects];
  uint32_t expected[kMaxWaitObjects];
  uint64_t lastOwnerCheck = 0;
  bool ownersChecked = false;
  bool watched = virtualTime || timeoutMs == 0;  // a virtual clock's waits never watch
  for (;;) {
    bool anyBusyMutex = false;
    for (size_t i = 0; i < count; ++i) {
      Waiter& w = waiters[i];
      Take take;
      if (w.object->identity().kind == static_cast<uint8_t>(Kind::Mutex)) {
        ipc::TableLock lock(w.dir->Table());
        take = lock.Held() && w.object->Intact() ? TryTake(*w.entry, me, tid) : Take::Failed;
        if (take == Take::Busy) {
          w.seq = w.entry->seq.load();
          w.busyMutex = true;
          w.owner = ipc::ProcessIdentity{w.entry->ownerPid, w.entry->ownerStart};
          w.ownerTid = w.entry->ownerTid;
        }
      } else {
        // The word noted before the state is read: a change after the read
        // alters the word, so the sleep below returns at once.
        w.seq = w.entry->seq.load();
        take = w.object->Intact() ? TryTake(*w.entry, me, tid) : Take::Failed;
      }
      if (take != Take::Busy) {
        if (take == Take::Failed) return WaitResult{WaitStatus::Failed, i};
        return WaitResult{take == Take::Abandoned ? WaitStatus::Abandoned : WaitStatus::Signaled, i};
      }
      anyBusyMutex |= w.busyMutex;
      words[i] = &w.entry->seq;
      expected[i] = w.seq;
    }
    uint64_t now = clock.NowMs();
    uint64_t realNow = RealMs();  // owner checks follow real time, also under a virtual clock
    if (anyBusyMutex && (!ownersChecked || realNow - lastOwnerCheck >= kOwnerCheckMs)) {
      ownersChecked = true;
      lastOwnerCheck = realNow;
      if (FreeDeadOwners(waiters, count)) continue;
    }
    uint64_t elapsed = now - start;
    if (timeoutMs != kInfinite && (timeoutMs == 0 || virtualTime || elapsed >= timeoutMs)) {
      if (virtualTime && elapsed < timeoutMs) clock.SleepMs(static_cast<uint32_t>(timeoutMs - elapsed));
      return WaitResult{WaitStatus::TimedOut, 0};
    }
    int64_t sleepMs = timeoutMs == kInfinite ? -1 : static_cast<int64_t>(timeoutMs - elapsed);
    const uint32_t checkMs = anyBusyMutex ? kOwnerCheckMs : kEntryCheckMs;
    sleepMs = sleepMs < 0 ? checkMs : std::min<int64_t>(sleepMs, checkMs);
    if (!watched) {
      watched = true;
      if (WatchWords(words, expected, count)) continue;
    }
    ipc::FutexWaitAny(words, expected, count, sleepMs * 1000000);
  }
}

}  // namespace

WaitResult WaitAny(std::span<const KernelObject* const> objects, uint32_t timeoutMs) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) return WaitResult{WaitStatus::Failed, 0};
  Waiter waiters[kMaxWaitObjects];
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i] || !objects[i]->Valid()) return WaitResult{WaitStatus::Failed, i};
    ipc::Directory* dir = objects[i]->directory();
    waiters[i] = Waiter{objects[i], dir, &dir->Object(objects[i]->slot()), objects[i]->slot(), 0, false, {}, 0};
  }
  return WaitOn(waiters, objects.size(), timeoutMs);
}

WaitStatus Wait(const KernelObject& object, uint32_t timeoutMs) {
  const KernelObject* one = &object;
  return WaitAny(std::span<const KernelObject* const>(&one, 1), timeoutMs).status;
}

}  // namespace plat
