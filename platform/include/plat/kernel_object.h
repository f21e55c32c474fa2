// Handles of kernel objects shared between processes, and waits on them.
//
// Names: "Global\name" lives in the machine's namespace, "Local\name" and a
// bare "name" in the user's session (the same object). The prefix is matched
// without case, the rest with case. A name holds no further backslash and the
// whole name is at most kMaxObjectName characters; an empty name makes an
// unnamed object, private to the handles that reach it.
//
// Mutexes, events, semaphores and mappings share one namespace: opening a name
// as another kind of object fails with WrongKind.
//
// Time-outs run on CurrentClock(). Under a VirtualClock a wait that would block
// with a finite time-out advances the virtual clock by the time-out and times
// out at once, unless an object is already signalled; an infinite wait blocks
// for real.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "plat/clock.h"
#include "plat/export.h"

namespace plat {

namespace ipc {
struct Object;
struct CreateRequest;
}  // namespace ipc

inline constexpr size_t kMaxObjectName = 260;    // MAX_PATH, prefix included
inline constexpr size_t kMaxWaitObjects = 64;    // MAXIMUM_WAIT_OBJECTS

enum class ObjectError {
  None,
  InvalidName,      // unknown namespace prefix, a backslash in the name, empty after the prefix
  NameTooLong,      // more than kMaxObjectName characters
  WrongKind,        // the name belongs to an object of another kind
  NotFound,         // Open of a name that does not exist
  InvalidArgument,  // counts, sizes or handles out of range
  TableFull,        // the namespace holds no more objects (no longer occurs)
  ViewTooLarge,     // a view larger than the existing mapping
  NotOwner,         // release of a mutex the caller does not own
  LimitExceeded,    // semaphore above its maximum, mutex recursion overflow
  SystemError,      // the runtime folder or a mapping could not be created (or the caller may not use it)
  TableBusy,        // another process keeps the object locked and does not let go
  Damaged,          // the handle's shared state was cut off from the other processes'
};

PLAT_EXPORT const char* ToString(ObjectError error);

// A handle to a kernel object. Move-only; the destructor closes it. The object
// lives until the last handle in any process is closed; the kernel drops the
// handles of a process that ends, however it ends.
//
// The kernel tells which object a name is, who holds it and which process owns
// a mutex; another process of the namespace can change an object's state (set
// an event, write a mapping's data) but never its identity.
class PLAT_EXPORT KernelObject {
 public:
  KernelObject() = default;
  ~KernelObject();
  KernelObject(KernelObject&& other) noexcept;
  KernelObject& operator=(KernelObject&& other) noexcept;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  bool Valid() const { return object_ != nullptr; }
  // Whether the handle reaches its object. Nothing another process writes
  // takes that away (the object's name, kind and holders are the kernel's,
  // and its state file is grown back when cut), so a handle stays intact
  // until it is closed; kept for the callers that check it before use.
  bool Intact() const;
  void Close();

  // internal: the object as this process holds it.
  ipc::Object* object() const { return object_; }

 protected:
  // Creates or opens the object `name` as `request` says and holds a handle to it.
  bool Attach(std::string_view name, const ipc::CreateRequest& request, bool* existed,
              ObjectError* error);
  bool DuplicateInto(KernelObject& copy) const;

 private:
  ipc::Object* object_ = nullptr;
};

// While one lives on a thread, the machine ("Global\\") objects that the
// thread of a trusted process (root, or the machine root's owner: a service)
// makes are its user's alone (state files 0600, which root may open too)
// rather than its group's: objects that only the trusted users may reach,
// such as the channels that carry the system's device and power events.
class PLAT_EXPORT OwnerOnlyObjects {
 public:
  OwnerOnlyObjects();
  ~OwnerOnlyObjects();
  OwnerOnlyObjects(const OwnerOnlyObjects&) = delete;
  OwnerOnlyObjects& operator=(const OwnerOnlyObjects&) = delete;
};

enum class WaitStatus {
  Signaled,   // WAIT_OBJECT_0 + index
  Abandoned,  // WAIT_ABANDONED_0 + index: the caller now owns a mutex whose owner died
  TimedOut,   // WAIT_TIMEOUT
  Failed,     // WAIT_FAILED: invalid handle or an object that cannot be waited on
};

struct WaitResult {
  WaitStatus status = WaitStatus::Failed;
  size_t index = 0;  // the object that ended the wait
};

PLAT_EXPORT const char* ToString(WaitStatus status);

// Waits until the object is signalled (and takes it: an auto-reset event is
// cleared, a semaphore counted down, a mutex owned), or the time-out passes.
PLAT_EXPORT WaitStatus Wait(const KernelObject& object, uint32_t timeoutMs = kInfinite);

// Waits until any of the objects is signalled and takes that one only; the
// lowest index wins when several are. At most kMaxWaitObjects objects.
PLAT_EXPORT WaitResult WaitAny(std::span<const KernelObject* const> objects,
                               uint32_t timeoutMs = kInfinite);
inline WaitResult WaitAny(std::initializer_list<const KernelObject*> objects,
                          uint32_t timeoutMs = kInfinite) {
  return WaitAny(std::span<const KernelObject* const>(objects.begin(), objects.size()), timeoutMs);
}

}  // namespace plat
