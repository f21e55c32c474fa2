// Locks of the service over the platform's kernel objects: VMutex (recursive,
// optionally named), VCountingSemaphore, a process-local critical section with
// its scoped lock, the scoped VLocker with time-out, a guarded counter and a
// stopwatch. Named objects are opened when they exist, so two processes that
// construct the same name share one kernel object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plat/kernel_object.h"
#include "plat/sync.h"
#include "vutil/renewal.h"

namespace vutil {

inline constexpr uint32_t kNoThreadsId = 0xFFFFFFFFu;

// The calling thread's id (as the platform numbers threads).
uint32_t currentThreadId();

// "Global\" (when global) + base + suffix; empty (unnamed) when both are empty.
std::string synchroName(const char* base, const char* suffix, bool global);

class VSynchro {
 public:
  virtual ~VSynchro();
  VSynchro(const VSynchro&) = delete;
  VSynchro& operator=(const VSynchro&) = delete;

  // Waits for the object for the pending time-out (0: without limit). A named
  // object that another process damaged (see renewal.h) is renewed first, or
  // when the wait fails on it, and then waited for in the time left.
  virtual bool acquire();
  virtual void release() = 0;

  // The handle now; only an unnamed object keeps one handle for its life.
  const plat::KernelObject& object() const;
  bool valid() const;
  const std::string& name() const { return name_; }
  // Renews a named object whose handle is no longer whole, when the pace
  // allows; true when the handle is new (also when another thread renewed
  // the handle `seen` meanwhile).
  bool renewIfDamaged(const plat::KernelObject* seen = nullptr);

  // The pending wait time, shared by every VLocker on this object.
  std::atomic<uint32_t> m_timeout{0};

 protected:
  explicit VSynchro(std::string name);
  // Creates or opens the object of the name; an invalid handle when it cannot.
  virtual std::shared_ptr<plat::KernelObject> make() = 0;
  void install(std::shared_ptr<plat::KernelObject> handle);  // the first handle
  std::shared_ptr<plat::KernelObject> current() const;
  // The handle whose wait succeeded (a mutex is released through it).
  virtual void took(const std::shared_ptr<plat::KernelObject>& /*handle*/) {}

  std::string name_;
  uint32_t m_thisCreateThreadID;
  uint32_t m_hObjectCreateThreadID = kNoThreadsId;

 private:
  mutable std::mutex handleLock_;  // guards handle_ and pace_
  std::shared_ptr<plat::KernelObject> handle_;
  RenewalPace pace_;
};

class VMutex : public VSynchro {
 public:
  VMutex(const char* base = nullptr, const char* suffix = nullptr, bool global = false);
  ~VMutex() override;

  bool acquire() override;
  // Ignored when the calling thread does not hold the mutex.
  void release() override;
  bool isLocked() const { return m_lockCount.load() > 0; }
  int lockCount() const { return m_lockCount.load(); }
  bool existed() const { return existed_; }
  // True when the calling thread holds the mutex.
  bool heldByCaller() const {
    return m_lockCount.load() > 0 && m_lockingThreadID.load() == currentThreadId();
  }

 private:
  std::shared_ptr<plat::KernelObject> make() override;
  void took(const std::shared_ptr<plat::KernelObject>& handle) override;

  bool existed_ = false;
  // Changed only by the owner while it holds the kernel mutex; atomic because
  // other threads read them to decide whether they are the owner.
  std::atomic<int32_t> m_lockCount{0};
  std::atomic<uint32_t> m_lockingThreadID{kNoThreadsId};
  // The handle through which the owner holds the kernel mutex.
  std::mutex heldLock_;
  std::shared_ptr<plat::KernelObject> held_;
};

class VCountingSemaphore : public VSynchro {
 public:
  VCountingSemaphore(int32_t initial, int32_t maximum, const char* base = nullptr,
                     const char* suffix = nullptr, bool global = false);
  void release() override { release(1); }
  bool release(int32_t count);

 private:
  std::shared_ptr<plat::KernelObject> make() override;
  int32_t initial_, maximum_;
};

// A process-local recursive lock; the time-out of lock is ignored.
class VCriticalSection {
 public:
  bool lock() { m_.lock(); return true; }
  bool lock(uint32_t /*timeoutMs*/) { return lock(); }
  bool unlock() { m_.unlock(); return true; }

 private:
  std::recursive_mutex m_;
};

class VSingleLock {
 public:
  explicit VSingleLock(VCriticalSection* object, bool lockNow = false);
  ~VSingleLock();
  VSingleLock(const VSingleLock&) = delete;
  VSingleLock& operator=(const VSingleLock&) = delete;
  bool lock(uint32_t timeoutMs = plat::kInfinite);
  bool unlock();
  bool isLocked() const { return m_bAcquired; }

 private:
  VCriticalSection* m_pObject;
  bool m_bAcquired = false;
};

// Takes its object at most once, with a time-out that adds onto any wait
// already pending on the same object.
class VLocker {
 public:
  explicit VLocker(VSynchro* object) : m_pObject(object) {}
  ~VLocker();
  VLocker(const VLocker&) = delete;
  VLocker& operator=(const VLocker&) = delete;
  bool lock(uint32_t timeoutMs);
  void unlock();
  bool locked() const { return m_locked > 0; }

 private:
  VSynchro* m_pObject;
  int32_t m_locked = 0;
};

// Time-out the service uses for locks that are in practice never contended long.
inline constexpr uint32_t kLongLockMs = 999999999;

// A counter shared by the threads of the process; it stops at its limits
// (0 and 0xFFFFFFFF) instead of wrapping. Every operation is one atomic step.
class VAtomicCounter {
 public:
  uint32_t operator++();
  uint32_t operator--();
  void reset() { value_.store(0); }
  bool operator==(uint32_t v) const { return value_.load() == v; }
  bool operator!=(uint32_t v) const { return !(*this == v); }
  uint32_t value() const { return value_.load(); }
  // Test hook: sets the value directly.
  void set(uint32_t v) { value_.store(v); }

 private:
  std::atomic<uint32_t> value_{0};
};

// Increments a counter for the life of a scope.
class VCounterGuard {
 public:
  explicit VCounterGuard(VAtomicCounter& counter) : counter_(counter) { ++counter_; }
  ~VCounterGuard() { --counter_; }
  VCounterGuard(const VCounterGuard&) = delete;
  VCounterGuard& operator=(const VCounterGuard&) = delete;

 private:
  VAtomicCounter& counter_;
};

class VStopwatch {
 public:
  VStopwatch();
  void start();
  int64_t stop();  // ticks of this interval
  void reset();
  double averageSeconds() const;
  double averageMilliseconds() const;
  uint64_t count() const { return count_; }

 private:
  int64_t start_ = 0;
  int64_t frequency_;
  uint64_t count_ = 0;
  int64_t total_ = 0;
};

// A named manual-reset event, initially clear (created or opened).
plat::Event createNamedEvent(const std::string& name);

// Starts `body` on `thread`, named for the trace ("command 1", "poll"): false,
// traced, when the system gives no thread (or no memory for one); the caller
// fails what needed the thread.
bool startThread(std::thread& thread, const std::string& name, std::function<void()> body);
// Test hook: runs before each such start with the thread's name; a
// std::system_error it throws stands for the system refusing the thread. An
// empty hook removes it.
void setThreadStartHook(std::function<void(const std::string& thread)> hook);

}  // namespace vutil
