/*
 * Wraps platform kernel objects (mutexes, counting semaphores, events) so threads, and processes
 * sharing a name, can wait on them, and adds small helpers: a scoped lock over a critical section,
 * a scoped locker that adds to an object's pending timeout, a saturating atomic counter, a
 * stopwatch and thread start with a hook. VSynchro holds a shared handle under handleLock_. Each
 * subclass builds its object in the constructor, hands it to install(), and implements make() so
 * renewIfDamaged() can rebuild a named object whose handle is no longer intact. VSynchro::acquire
 * waits on a copy of the handle, retries once on a renewed one, and reports the handle it got
 * through took(). VMutex adds per-thread recursion on top, so only the outermost acquire and
 * release touch the kernel mutex.
 */
#include "vutil/vthreads.h"

#include <limits>
#include <system_error>

#include "plat/clock.h"
#include "plat/window.h"
#include "vutil/vtrace.h"

namespace vutil {

uint32_t currentThreadId() { return plat::CurrentThreadId(); }

// Null parts count as empty. Example: base "Swipe", suffix "Lock", global true gives the global
// prefix followed by "SwipeLock"; global false gives "SwipeLock".
std::string synchroName(const char* base, const char* suffix, bool global) {
  std::string b = base ? base : "", s = suffix ? suffix : "";
  // Both parts empty give an empty name even when global is set, so the object stays unnamed
  // instead of being named by the bare prefix.
  if (b.empty() && s.empty()) return {};
  return (global ? "Global\\" : "") + b + s;
}

namespace {
// An unnamed object's name prints as a null text does.
const char* shown(const std::string& name) { return name.empty() ? "(null)" : name.c_str(); }
// A handle as the trace prints it: the platform's value of the object.
const void* handleValue(const plat::KernelObject* handle) { return handle ? handle->object() : nullptr; }
const void* handleValue(const std::shared_ptr<plat::KernelObject>& handle) { return handleValue(handle.get()); }
unsigned long number(plat::ObjectError error) { return static_cast<unsigned long>(error); }
}  // namespace

// m_thisCreateThreadID is the thread that built the wrapper; m_hObjectCreateThreadID is set later
// by install() to the thread that stored the handle, and both only appear in traces.
VSynchro::VSynchro(std::string name) : name_(std::move(name)), m_thisCreateThreadID(currentThreadId()) {}

VSynchro::~VSynchro() {
  // Only traces; the kernel handle goes with the last shared_ptr that holds it, which may still be
  // a copy held by a waiting acquire() or by VMutex::held_.
  tracef(kChSync, true, "VSynchro::~VSynchro - CloseHandle on %p handle, m_hObjectCreateThreadID %ld m_thisCreateThreadID %ld",
         handleValue(current()), static_cast<long>(m_hObjectCreateThreadID), static_cast<long>(m_thisCreateThreadID));
}

// Expected once per object, from the subclass constructor. A second call still replaces the handle
// but fails the assert, because the first call moved m_hObjectCreateThreadID away from
// kNoThreadsId.
void VSynchro::install(std::shared_ptr<plat::KernelObject> handle) {
  {
    std::lock_guard guard(handleLock_);
    handle_ = std::move(handle);
  }
  traceAssert(kNoThreadsId == m_hObjectCreateThreadID,
              "NULL != h ? NO_THREADS_ID == m_hObjectCreateThreadID : true", __FILE__, __LINE__);
  m_hObjectCreateThreadID = currentThreadId();
}

// Hands out a copy of the shared_ptr, so a caller keeps its object alive while renewIfDamaged()
// swaps handle_ for a fresh one.
std::shared_ptr<plat::KernelObject> VSynchro::current() const {
  std::lock_guard guard(handleLock_);
  return handle_;
}

// With no handle a static default-constructed Event is returned, so callers always get a
// reference.
const plat::KernelObject& VSynchro::object() const {
  static const plat::Event none;
  std::lock_guard guard(handleLock_);
  if (handle_) return *handle_;
  return none;
}

bool VSynchro::valid() const {
  std::lock_guard guard(handleLock_);
  return handle_ && handle_->Valid();
}

// Returns whether a usable handle is there afterwards. seen is the handle the caller last saw, or
// null. Renewal happens only for a named object whose handle is missing or not intact, and only
// when pace_.take() agrees.
bool VSynchro::renewIfDamaged(const plat::KernelObject* seen) {
  if (name_.empty()) return false;  // an unnamed object is the process's own
  std::lock_guard guard(handleLock_);
  // Another thread already replaced the handle the caller saw. Example: threads A and B both see
  // damaged handle H; A makes H2; B then arrives with seen == H and just reports H2 instead of
  // making a third object.
  if (seen && handle_.get() != seen) return handle_ != nullptr;
  if ((handle_ && handle_->Intact()) || !pace_.take()) return false;
  // The damaged handle goes first: its entry may have to go before the name
  // can be made anew.
  const bool wasOpen = handle_ != nullptr;
  handle_.reset();
  // make() runs while handleLock_ is held. A fresh object that is not Valid() is dropped, leaving
  // handle_ null, so a later call tries again when pace_ allows.
  std::shared_ptr<plat::KernelObject> fresh = make();
  if (fresh && fresh->Valid()) handle_ = std::move(fresh);
  tracef(kChSync | kError, false, "VSynchro(%s) - %s by another process, %s", name_.c_str(),
         wasOpen ? "changed" : "lost", handle_ ? "made anew" : "cannot be made anew yet");
  return handle_ != nullptr;
}

// m_timeout holds the sum of the waits that VLocker callers added. A sum of 0 means an unlimited
// wait; for example, 5000 waits 5000 ms.
bool VSynchro::acquire() {
  const uint32_t pending = m_timeout.load();
  const uint32_t wait = pending == 0 ? plat::kInfinite : pending;
  std::shared_ptr<plat::KernelObject> handle = current();
  tracef(kChSync, true, "VSynchro(%s)::acquire > attempt to acquire lock on m_hObject %p, timeout=%lu",
         shown(name_), handleValue(handle), static_cast<unsigned long>(wait));
  const uint32_t started = plat::TickCount();
  // Repairs a missing or damaged handle of a named object before the first wait. This is also how
  // a VMutex whose constructor failed gets its mutex later.
  if (!name_.empty() && (!handle || !handle->Intact()) && renewIfDamaged(handle.get())) handle = current();
  plat::WaitStatus status = handle ? plat::Wait(*handle, wait) : plat::WaitStatus::Failed;
  // A failed wait gets one more try on a renewed handle, with only the time left. Example: wait
  // 5000, 1200 ms already spent, so the second wait is 3800 ms. If 5000 or more is spent, the
  // result is TimedOut without waiting.
  if (status == plat::WaitStatus::Failed && renewIfDamaged(handle.get())) {
    handle = current();
    const uint32_t spent = plat::TicksSince(started, plat::TickCount());
    status = !handle                   ? plat::WaitStatus::Failed
             : wait == plat::kInfinite ? plat::Wait(*handle, wait)
             : spent < wait            ? plat::Wait(*handle, wait - spent)
                                       : plat::WaitStatus::TimedOut;
  }
  const uint32_t elapsed = plat::TicksSince(started, plat::TickCount());
  switch (status) {
    case plat::WaitStatus::Signaled:
      // took() lets the subclass remember the exact handle it now owns, so the later release goes
      // to that handle even if handle_ has been renewed since.
      took(handle);
      tracef(kChSync, true, "VSynchro(%s)::acquire < acquired lock on m_hObject %p, elapsed time %lu ms",
             shown(name_), handleValue(handle), static_cast<unsigned long>(elapsed));
      return true;
    // An abandoned mutex still counts as acquired, because ownership has passed to this thread, so
    // it is recorded and true is returned like a normal signal.
    case plat::WaitStatus::Abandoned:
      took(handle);
      tracef(kChSync | kError, false,
             "***** WAIT_ABANDONED on handle %p, m_thisCreateThreadID: %lu m_hObjectCreateThreadID %lu name %s "
             "this %p - The specified object is a mutex object that was not released by the thread that owned "
             "the mutex object before the owning thread terminated. Ownership of the mutex object is granted "
             "to the calling thread, and the mutex is set to nonsignaled.",
             handleValue(handle), static_cast<unsigned long>(m_thisCreateThreadID),
             static_cast<unsigned long>(m_hObjectCreateThreadID), shown(name_), static_cast<void*>(this));
      return true;
    case plat::WaitStatus::TimedOut:
      tracef(kChSync | kError, false, "***** VSynchro(%s)::acquire - timed out at %lu ms (%lu timeoutMS), m_hObject %p",
             shown(name_), static_cast<unsigned long>(elapsed), static_cast<unsigned long>(wait),
             handleValue(handle));
      return false;
    // This includes the case where no handle existed at all.
    case plat::WaitStatus::Failed:
      break;
  }
  // WAIT_FAILED
  tracef(kChSync | kError, false,
         "***** VSynchro(%s)::acquire - invalid WaitResult of %lu for m_hObject %p, elapsed time %lu ms (%lu timeoutMS)",
         shown(name_), 0xFFFFFFFFul, handleValue(handle), static_cast<unsigned long>(elapsed),
         static_cast<unsigned long>(wait));
  return false;
}

// existed_ records whether the name already had an object. If creation fails, no handle is
// installed and the constructor returns; acquire() can still build one through make() later for a
// named mutex.
VMutex::VMutex(const char* base, const char* suffix, bool global)
    : VSynchro(synchroName(base, suffix, global)) {
  plat::ObjectError error = plat::ObjectError::None;
  auto mutex = std::make_shared<plat::Mutex>(plat::Mutex::Create(name_, false, &existed_, &error));
  if (!mutex->Valid()) {
    tracef(kChSync | kError, false, "VMutex(%s)::VMutex - CreateMutex failed m_hObject %p, error = %lu",
           shown(name_), static_cast<void*>(nullptr), number(error));
    return;
  }
  tracef(kChSync, true,
         existed_ ? "VMutex(%s)::VMutex - CreateMutex returned handle m_hObject %p to existing object"
                  : "VMutex(%s)::VMutex - actually *created* Mutex, handle %p",
         shown(name_), handleValue(mutex.get()));
  install(std::move(mutex));
}

std::shared_ptr<plat::KernelObject> VMutex::make() {
  return std::make_shared<plat::Mutex>(plat::Mutex::Create(name_));
}

// heldLock_ guards held_ separately from handleLock_, so recording ownership never waits on a
// renewal in progress.
void VMutex::took(const std::shared_ptr<plat::KernelObject>& handle) {
  std::lock_guard guard(heldLock_);
  held_ = handle;
}

// The kernel mutex is given back only when the destroying thread is the one that locked it;
// destroyed from any other thread, nothing is released.
VMutex::~VMutex() {
  if (m_lockCount.load() != 0) {
    tracef(kChSync | kError, false, "VMutex::~VMutex(%s) - PREMATURE DESTRUCTION DETECTED m_hObject %p m_lockCount %d",
           shown(name_), handleValue(current()), m_lockCount.load());
    // Give the kernel mutex back so that other holders do not see it abandoned.
    std::lock_guard guard(heldLock_);
    if (m_lockingThreadID.load() == currentThreadId() && held_)
      static_cast<const plat::Mutex&>(*held_).Release();
  }
}

// Recursive: the owning thread only bumps the count, with no kernel wait. Example: acquire,
// acquire and release leave the count at 1 with the kernel mutex still held; the second release
// frees it.
bool VMutex::acquire() {
  const uint32_t me = currentThreadId();
  if (m_lockCount.load() > 0 && m_lockingThreadID.load() == me) {
    const int32_t count = ++m_lockCount;
    tracef(kChSync, true, "VMutex(%s)::acquire - m_hObject %p lock count incremented to %lu, m_lockingThreadID=%lu",
           shown(name_), handleValue(current()), static_cast<unsigned long>(count), static_cast<unsigned long>(me));
    return true;
  }
  if (!VSynchro::acquire()) {
    tracef(kChSync | kError, false,
           "VMutex(%s)::acquire - FAILED TO ACQUIRE m_hObject %p lock count is %lu, m_lockingThreadID=%lu",
           shown(name_), handleValue(current()), static_cast<unsigned long>(m_lockCount.load()),
           static_cast<unsigned long>(m_lockingThreadID.load()));
    return false;
  }
  // The owner id is stored before the count becomes 1. Any other thread's check at the top fails
  // either way, because its id differs.
  m_lockingThreadID.store(me);
  m_lockCount.store(1);
  tracef(kChSync, true, "VMutex(%s)::acquire - m_hObject %p lock count set to %d, m_lockingThreadID=%lu",
         shown(name_), handleValue(current()), 1, static_cast<unsigned long>(me));
  return true;
}

// A call from a thread that does not hold the lock, or when nothing is held, does nothing and
// traces nothing.
void VMutex::release() {
  const uint32_t me = currentThreadId();
  if (m_lockCount.load() <= 0 || m_lockingThreadID.load() != me) return;
  const int32_t count = --m_lockCount;
  if (count > 0) {
    tracef(kChSync, true, "VMutex(%s)::release - m_hObject %p NOT released, lock count decremented to %d",
           shown(name_), handleValue(current()), count);
    return;
  }
  tracef(kChSync, true, "VMutex(%s)::release - releasing m_hObject %p", shown(name_), handleValue(current()));
  // Owner and held_ are cleared before the kernel release. Once it is released, another thread may
  // acquire and store its own id, which clearing afterwards would overwrite.
  m_lockingThreadID.store(kNoThreadsId);
  std::shared_ptr<plat::KernelObject> held;
  {
    std::lock_guard guard(heldLock_);
    // Moving held_ out leaves it empty, so neither a repeated release nor the destructor gives the
    // same mutex back twice.
    held = std::move(held_);
  }
  // A handle damaged meanwhile releases nothing: its entry is no longer the mutex.
  if (held) static_cast<const plat::Mutex&>(*held).Release();
  tracef(kChSync, true, "VMutex(%s)::release - m_hObject %p released, m_lockingThreadID was %lu", shown(name_),
         handleValue(held), static_cast<unsigned long>(me));
}

// initial_ and maximum_ are kept so make() can rebuild a damaged named semaphore with the same
// limits. A failed creation leaves the wrapper without a handle.
VCountingSemaphore::VCountingSemaphore(int32_t initial, int32_t maximum, const char* base,
                                       const char* suffix, bool global)
    : VSynchro(synchroName(base, suffix, global)), initial_(initial), maximum_(maximum) {
  bool existed = false;
  plat::ObjectError error = plat::ObjectError::None;
  auto semaphore = std::make_shared<plat::Semaphore>(plat::Semaphore::Create(name_, initial, maximum, &existed, &error));
  if (!semaphore->Valid()) {
    tracef(kChSync | kError, false,
           "VCountingSemaphore(%s)::VCountingSemaphore - CreateSemaphore failed m_hObject %p, error = %lu",
           shown(name_), static_cast<void*>(nullptr), number(error));
    return;
  }
  tracef(kChSync, true,
         existed ? "VCountingSemaphore(%s)::VCountingSemaphore - CreateSemaphore returned handle %p to "
                   "existing object"
                 : "VCountingSemaphore(%s)::VCountingSemaphore - actually *created* Semaphore, handle %p",
         shown(name_), handleValue(semaphore.get()));
  install(std::move(semaphore));
}

std::shared_ptr<plat::KernelObject> VCountingSemaphore::make() {
  return std::make_shared<plat::Semaphore>(plat::Semaphore::Create(name_, initial_, maximum_));
}

// A damaged handle is renewed first. The result is false when there is no handle or the platform
// release fails; the trace line is written either way.
bool VCountingSemaphore::release(int32_t count) {
  std::shared_ptr<plat::KernelObject> handle = current();
  if (handle && !handle->Intact() && renewIfDamaged(handle.get())) handle = current();
  const bool ok = handle && static_cast<const plat::Semaphore&>(*handle).Release(count);
  tracef(kChSync, true, "VCountingSemaphore(%s)::release - Semaphore m_hObject %p released", shown(name_),
         handleValue(handle));
  return ok;
}

// Scoped hold of a VCriticalSection. With lockNow it locks in the constructor, and the destructor
// unlocks only what this object acquired.
VSingleLock::VSingleLock(VCriticalSection* object, bool lockNow) : m_pObject(object) {
  traceAssert(object != nullptr, "pObject != NULL", __FILE__, __LINE__);
  if (lockNow) lock();
}

VSingleLock::~VSingleLock() { unlock(); }

// A second lock() on the same object does not lock again; it asserts and returns the current
// state.
bool VSingleLock::lock(uint32_t timeoutMs) {
  traceAssert(m_pObject != nullptr, "m_pObject != NULL", __FILE__, __LINE__);
  traceAssert(!m_bAcquired, "! m_bAcquired", __FILE__, __LINE__);
  if (!m_pObject || m_bAcquired) return m_bAcquired;
  m_pObject->lock(timeoutMs);
  m_bAcquired = true;
  return true;
}

// Safe to repeat: only a held lock is unlocked, and true is always returned.
bool VSingleLock::unlock() {
  if (m_bAcquired && m_pObject) m_pObject->unlock();
  m_bAcquired = false;
  return true;
}

// A VLocker that already holds its object returns true without nesting; with no object there is
// nothing to wait on.
bool VLocker::lock(uint32_t timeoutMs) {
  if (m_locked > 0 || !m_pObject) return true;
  // Add this wait onto any pending one (plus a tenth), saturating so that an
  // unlimited wait stays unlimited; every change is one atomic step.
  std::atomic<uint32_t>& pending = m_pObject->m_timeout;
  uint32_t current = pending.load(), add = 0;
  do {
    // The first waiter adds its own timeout; later ones add a tenth more. Example: pending 0 and
    // 3000 ms gives 3000; a second 3000 ms locker then adds 3300, making 6300. Near the top,
    // pending 0xFFFFFFF0 with want 3300 adds only 15.
    const uint64_t want = current ? uint64_t(timeoutMs) + timeoutMs / 10 : timeoutMs;
    const uint64_t room = std::numeric_limits<uint32_t>::max() - uint64_t(current);
    add = static_cast<uint32_t>(want < room ? want : room);
  } while (!pending.compare_exchange_weak(current, current + add));

  const bool ok = m_pObject->acquire();
  if (ok)
    ++m_locked;
  else
    tracef(kChNamed | kError, false, "VLocker - failed to aquire lock");

  // Takes back exactly the share added above, clamped at 0, so other lockers' shares stay in
  // m_timeout. Example: pending 6300, add 3000 leaves 3300.
  current = pending.load();
  while (!pending.compare_exchange_weak(current, current > add ? current - add : 0)) {
  }
  return ok;
}

void VLocker::unlock() {
  if (!m_pObject) return;
  m_pObject->release();
  --m_locked;
  V_ASSERT(m_locked >= 0);
}

// Releases only when this locker still holds the object.
VLocker::~VLocker() {
  if (m_locked > 0) unlock();
}

// Saturates: at 0xFFFFFFFF the value stays put, the overflow is traced and 0 is returned.
// Otherwise the new value is returned, for example 5 becomes 6. A failed compare_exchange reloads
// current and retries.
uint32_t VAtomicCounter::operator++() {
  uint32_t current = value_.load();
  do {
    if (current == 0xFFFFFFFFu) {
      tracef(kChNamed | kError, false, "VAtomicCounter ++ overflow");
      return 0;
    }
  } while (!value_.compare_exchange_weak(current, current + 1));
  return current + 1;
}

// At 0 the value stays 0 and 0 is returned, the same result as a real step from 1 to 0; only the
// traced line tells them apart.
uint32_t VAtomicCounter::operator--() {
  uint32_t current = value_.load();
  do {
    if (current == 0) {
      tracef(kChNamed | kError, false, "VAtomicCounter -- underflow");
      return 0;
    }
  } while (!value_.compare_exchange_weak(current, current - 1));
  return current - 1;
}

// Times are kept in performance-counter ticks; the frequency read here converts them to seconds.
VStopwatch::VStopwatch() : frequency_(plat::PerformanceFrequency()) {}

// start_ == 0 means not running, so a start while running keeps the earlier starting point.
void VStopwatch::start() {
  if (start_ == 0) start_ = plat::PerformanceCounter();
}

int64_t VStopwatch::stop() {
  const int64_t elapsed = plat::PerformanceCounter() - start_;
  start_ = 0;
  total_ += elapsed;
  ++count_;
  return elapsed;
}

void VStopwatch::reset() { start_ = 0, count_ = 0, total_ = 0; }

double VStopwatch::averageSeconds() const {
  return count_ ? double(total_) / double(count_) / double(frequency_) : 0.0;
}

double VStopwatch::averageMilliseconds() const {
  return count_ ? double(total_) * 1000.0 / double(count_) / double(frequency_) : 0.0;
}

// The event is returned even when creation failed, so callers must check Valid(); the failure is
// only traced.
plat::Event createNamedEvent(const std::string& name) {
  bool existed = false;
  plat::ObjectError error = plat::ObjectError::None;
  plat::Event event = plat::Event::Create(name, true, false, &existed, &error);
  if (!event.Valid())
    tracef(kChNamed | kError, false, "createNamedEvent: ***** failed to create %s event, error %lu",
           name.c_str(), number(error));
  else
    tracef(kChNamed, true,
           existed ? "createNamedEvent: CreateEvent( %s ) returned handle %p to existing object"
                   : "createNamedEvent: CreateEvent( %s ) actually *created* the event with handle %p",
           name.c_str(), handleValue(&event));
  return event;
}

namespace {
// Guards gThreadStartHook, which setThreadStartHook writes and startThread reads from any thread.
std::mutex gThreadStartHookLock;
std::function<void(const std::string&)> gThreadStartHook;
}  // namespace

void setThreadStartHook(std::function<void(const std::string& thread)> hook) {
  std::lock_guard guard(gThreadStartHookLock);
  gThreadStartHook = std::move(hook);
}

// The hook is copied under the lock but called outside it, so a hook may itself call
// setThreadStartHook. It runs on the calling thread, before the new thread exists. Exceptions from
// the hook or from std::thread creation are traced and give false. Assigning to a std::thread that
// is still joinable terminates the program, so the thread passed in must not be running.
bool startThread(std::thread& thread, const std::string& name, std::function<void()> body) {
  try {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard guard(gThreadStartHookLock);
      hook = gThreadStartHook;
    }
    if (hook) hook(name);
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::exception& e) {
    tracef(kChService | kError, false, "the %s thread cannot be started: %s", name.c_str(), e.what());
    return false;
  }
}

}  // namespace vutil
