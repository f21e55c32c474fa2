// Waits on one or several kernel objects across processes. A waiter tries each
// object, takes the first that is signalled, or notes the objects' futex words
// and sleeps on all of them at once. The words lie in headers that every
// process of the namespace may write: a waiter sleeps at most kStepMs at a
// time, so a wake that someone swallowed costs at most a step. A mutex owned
// by another process is tried again every kOwnerCheckMs: its owner's end
// releases the kernel's lock without touching the word.
// Before its first sleep a waiter watches the words for a moment: most
// cross-process exchanges answer within a hundred microseconds (a service's
// command takes a few mutexes on each side, each a system call or two), and
// waking a sleeping thread costs far more than that on a virtual machine
// whose idle processors halt.
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ipc_objects.h"
#include "ipc_process.h"
#include "plat/kernel_object.h"

namespace plat {
namespace {

using ipc::Kind;
using ipc::Object;

constexpr uint32_t kOwnerCheckMs = 25;
constexpr uint32_t kStepMs = 500;
constexpr std::chrono::microseconds kWatchBeforeSleep{100};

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

enum class Take { Taken, Abandoned, Busy, Failed };

// Takes the object for the calling thread when it is signalled.
Take TryTake(Object& o, int32_t tid) {
  ipc::StateHeader& h = *o.header;
  switch (o.desc.kind) {
    case Kind::Event: {
      if (o.desc.manualReset) return h.count.load() ? Take::Taken : Take::Busy;
      // Exactly one waiter turns the flag from set to clear.
      for (int32_t set = h.count.load(); set != 0;)
        if (h.count.compare_exchange_weak(set, 0)) return Take::Taken;
      return Take::Busy;
    }
    case Kind::Semaphore:
      for (int32_t raw = h.count.load();;) {
        const int32_t n = ipc::ClampedCount(raw, o.desc.maximum);
        if (n <= 0) return Take::Busy;
        if (h.count.compare_exchange_weak(raw, n - 1)) return Take::Taken;
      }
    case Kind::Mutex:
      switch (ipc::TryTakeMutex(o, tid)) {
        case ipc::MutexTake::Taken: return Take::Taken;
        case ipc::MutexTake::Abandoned: return Take::Abandoned;
        case ipc::MutexTake::Busy: return Take::Busy;
        case ipc::MutexTake::Failed: return Take::Failed;
      }
      return Take::Failed;
    default:
      return Take::Failed;
  }
}

struct Waiter {
  const KernelObject* handle;
  Object* object;
  uint32_t seq;
};

WaitResult WaitOn(Waiter* waiters, size_t count, uint32_t timeoutMs) {
  Clock& clock = CurrentClock();
  bool virtualTime = dynamic_cast<VirtualClock*>(&clock) != nullptr;
  uint64_t start = clock.NowMs();
  int32_t tid = ipc::CurrentThreadId();
  std::atomic<uint32_t>* words[kMaxWaitObjects];
  uint32_t expected[kMaxWaitObjects];
  bool watched = virtualTime || timeoutMs == 0;  // a virtual clock's waits never watch
  for (;;) {
    bool anyBusyMutex = false;
    for (size_t i = 0; i < count; ++i) {
      Waiter& w = waiters[i];
      // The word noted before the state is read: a change after the read
      // alters the word, so the sleep below returns at once.
      w.seq = w.object->header->seq.load();
      const Take take = w.handle->Intact() ? TryTake(*w.object, tid) : Take::Failed;
      if (take != Take::Busy) {
        if (take == Take::Failed) return WaitResult{WaitStatus::Failed, i};
        return WaitResult{take == Take::Abandoned ? WaitStatus::Abandoned : WaitStatus::Signaled, i};
      }
      anyBusyMutex |= w.object->desc.kind == Kind::Mutex;
      words[i] = &w.object->header->seq;
      expected[i] = w.seq;
    }
    uint64_t now = clock.NowMs();
    uint64_t elapsed = now - start;
    if (timeoutMs != kInfinite && (timeoutMs == 0 || virtualTime || elapsed >= timeoutMs)) {
      if (virtualTime && elapsed < timeoutMs) clock.SleepMs(static_cast<uint32_t>(timeoutMs - elapsed));
      return WaitResult{WaitStatus::TimedOut, 0};
    }
    int64_t sleepMs = timeoutMs == kInfinite ? -1 : static_cast<int64_t>(timeoutMs - elapsed);
    // Owner checks follow real time, also under a virtual clock.
    const uint32_t stepMs = anyBusyMutex ? kOwnerCheckMs : kStepMs;
    sleepMs = sleepMs < 0 ? stepMs : std::min<int64_t>(sleepMs, stepMs);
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
    waiters[i] = Waiter{objects[i], objects[i]->object(), 0};
  }
  return WaitOn(waiters, objects.size(), timeoutMs);
}

WaitStatus Wait(const KernelObject& object, uint32_t timeoutMs) {
  const KernelObject* one = &object;
  return WaitAny(std::span<const KernelObject* const>(&one, 1), timeoutMs).status;
}

}  // namespace plat
