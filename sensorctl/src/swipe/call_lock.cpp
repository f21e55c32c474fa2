#include "swipe/call_lock.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/os_code.h"
#include "plat/clock.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "swipe/params.h"
#include "swipe/state.h"

namespace swipe {
namespace {

constexpr const char* kSectionName = "Global\\TAVRIN_SWIPECTL_SHARED";
constexpr const char* kMutexName = "TAVRIN_SWIPECTL_OPEN_MUTEX";
constexpr const char* kGlobalMutexName = "Global\\TAVRIN_SWIPECTL_OPEN_MUTEX";

struct LockState {
  std::mutex guard;  // this process's hold
  std::mutex sectionMade;  // the first calls of several threads make the section once
  plat::SharedMemory section;
  plat::Mutex mutex;
  bool held = false;
  std::thread::id owner;
};

LockState& Lock() {
  static LockState* state = new LockState();
  return *state;
}

SharedSection* Section() {
  LockState& l = Lock();
  std::lock_guard made(l.sectionMade);
  if (!l.section.Valid()) {
    l.section = plat::SharedMemory::Create(kSectionName, sizeof(SharedSection));
    if (!l.section.Valid() || !l.section.Map(sizeof(SharedSection))) return nullptr;
  }
  return static_cast<SharedSection*>(l.section.Data());
}

thread_local bool t_lastFailed = false;

bool ProcessGone(int32_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Takes the busy flag for this process. The claim is the holding process's
// id, written in one step, so that a claimant killed at any point after it
// is found gone by the next caller; the busy flag follows it.
bool Claim(SharedSection* shared) {
  int32_t none = 0;
  if (!shared->holderPid.compare_exchange_strong(none, static_cast<int32_t>(::getpid()))) return false;
  int8_t expected = 0;
  if (shared->busy.compare_exchange_strong(expected, 1)) return true;
  shared->holderPid = 0;  // a busy flag left without a claim: waited out below
  return false;
}

// This process's claim given up without the lock.
void Unclaim(SharedSection* shared) {
  int32_t mine = static_cast<int32_t>(::getpid());
  shared->holderPid.compare_exchange_strong(mine, 0);
}

// Waits until no call runs anywhere and takes the busy flag; false when the
// holder in sight has gone on for its latest published time plus the bound.
bool TakeBusyFlag(SharedSection* shared) {
  plat::Clock& clock = plat::CurrentClock();
  uint64_t start = clock.NowMs();
  uint32_t seen = shared->holder.load();
  uint32_t beat = shared->beat.load();
  plat::Sleep(0);
  for (;;) {
    const uint32_t holder = shared->holder.load();
    const uint32_t nowBeat = shared->beat.load();
    if (holder != seen || nowBeat != beat) {
      // Another call took over, or the holder started a step: wait for it from now.
      seen = holder;
      beat = nowBeat;
      start = clock.NowMs();
    }
    const int32_t pid = shared->holderPid.load();
    if (ProcessGone(pid)) {
      // The holder died inside a call: its marks are stale.
      int32_t expected = pid;
      if (shared->holderPid.compare_exchange_strong(expected, 0)) {
        shared->holder = 0;
        shared->busy = 0;
      }
    }
    if (shared->holder.load() == 0 && Claim(shared)) return true;
    const uint64_t allowed = uint64_t{kBusyWaitLimitMs} + (seen != 0 ? shared->holdMs.load() : 0);
    if (clock.NowMs() - start >= allowed) {
      // No lock holder marked for the whole wait: the busy flag or claim was
      // left by a process that died before it marked itself, or written by
      // another user of the section (naming a process that lives on, which
      // holds no lock): take it over once.
      if (shared->holder.load() != 0) return false;
      int32_t claim = shared->holderPid.load();
      if (claim == 0 || shared->holderPid.compare_exchange_strong(claim, 0)) {
        shared->busy = 0;
        if (Claim(shared)) return true;
      }
      start = clock.NowMs();  // another caller came in first: wait for it from now
    }
    plat::Sleep(0);
    plat::Sleep(kBusyWaitStepMs);
  }
}

int TryAcquire(uint32_t holdMs);

}  // namespace

int AcquireOpenLock(uint32_t holdMs) {
  const int result = TryAcquire(holdMs);
  t_lastFailed = result != 0;
  return result;
}

bool LastLockFailed() { return t_lastFailed; }

namespace {

int TryAcquire(uint32_t holdMs) {
  LockState& l = Lock();
  {
    std::lock_guard guard(l.guard);
    // A callback of a locked call calling back into a locked entry point.
    if (l.held && l.owner == std::this_thread::get_id()) return -1;
  }
  SharedSection* shared = Section();
  if (!shared) return -1;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!TakeBusyFlag(shared)) return -1;
    SwipeState& s = State();
    if (s.osCode == -1) s.osCode = sensorctl::GetOsCode();
    const char* name = (s.osCode == 1 || s.osCode == 10) ? kMutexName : kGlobalMutexName;
    std::unique_lock guard(l.guard);
    bool existed = false;
    plat::ObjectError error = plat::ObjectError::None;
    plat::Mutex mutex = plat::Mutex::Create(name, true, &existed, &error);
    for (int retry = 0; !mutex.Valid() && retry < kMutexCreateRetries; ++retry) {
      plat::Sleep(500);
      mutex = plat::Mutex::Create(name, true, &existed, &error);
    }
    bool taken = mutex.Valid() && !existed;
    if (mutex.Valid() && existed) {
      plat::Sleep(100);
      const plat::WaitStatus wait = mutex.Lock(kMutexWaitLimitMs);
      taken = wait == plat::WaitStatus::Signaled || wait == plat::WaitStatus::Abandoned;
    }
    if (taken) {
      l.mutex = std::move(mutex);
      l.held = true;
      l.owner = std::this_thread::get_id();
      shared->holdMs = holdMs;
      shared->beat.fetch_add(1);
      shared->holderPid = static_cast<int32_t>(::getpid());
      shared->holder = static_cast<uint32_t>(::getpid()) | 0x80000000u;
      return 0;
    }
    guard.unlock();
    Unclaim(shared);
    int8_t busy = shared->busy.load();
    while (busy > 0 && !shared->busy.compare_exchange_weak(busy, static_cast<int8_t>(busy - 1))) {
    }
    plat::Sleep(100);
  }
  return -1;
}

// The shared section says nobody holds the lock any more.
void ClearSharedHolder() {
  if (SharedSection* shared = Section()) {
    shared->holder = 0;
    shared->holderPid = 0;
    shared->holdMs = 0;
    shared->busy = 0;
  }
}

}  // namespace

void ReleaseOpenLock() {
  LockState& l = Lock();
  std::lock_guard guard(l.guard);
  if (!l.held || l.owner != std::this_thread::get_id()) return;
  l.mutex.Release();
  l.mutex.Close();
  l.held = false;
  ClearSharedHolder();
}

void PublishHold(uint64_t holdMs) {
  LockState& l = Lock();
  std::lock_guard guard(l.guard);
  if (!l.held || l.owner != std::this_thread::get_id()) return;
  if (SharedSection* shared = Section()) {
    shared->holdMs = static_cast<uint32_t>(std::min<uint64_t>(holdMs, UINT32_MAX));
    shared->beat.fetch_add(1);
  }
}

bool HoldsOpenLock() {
  LockState& l = Lock();
  std::lock_guard guard(l.guard);
  return l.held && l.owner == std::this_thread::get_id();
}

void DropOpenLockAtExit() {
  LockState& l = Lock();
  std::lock_guard guard(l.guard);
  if (!l.held) return;
  l.mutex.Close();
  l.held = false;
  ClearSharedHolder();
}

}  // namespace swipe
