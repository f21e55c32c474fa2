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
class Directory;
struct CreateRequest;

// What a handle opened, as its entry in the shared table said then. Every
// process of the namespace may write that entry: a handle is used only while
// the entry still says the same.
struct ObjectIdentity {
  uint64_t size = 0;        // a mapping's size
  uint32_t generation = 0;
  uint32_t nameHash = 0;    // of the name in the entry (named objects)
  int32_t maximum = 0;      // a semaphore's maximum
  uint8_t kind = 0;
  bool named = false;
  bool manualReset = false;
};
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
  TableFull,        // the namespace holds no more objects or holders
  ViewTooLarge,     // a view larger than the existing mapping
  NotOwner,         // release of a mutex the caller does not own
  LimitExceeded,    // semaphore above its maximum, mutex recursion overflow
  SystemError,      // the runtime folder or a mapping could not be created (or the caller may not use it)
  TableBusy,        // another process keeps the namespace's object table locked and does not let go
  Damaged,          // the object's entry was changed by another process: the handle no longer reaches it
};

PLAT_EXPORT const char* ToString(ObjectError error);

// A handle to a kernel object. Move-only; the destructor closes it. The object
// lives until the last handle in any process is closed; the handles of a process
// that ended (also by a crash) are dropped when the namespace is next used.
class PLAT_EXPORT KernelObject {
 public:
  KernelObject() = default;
  ~KernelObject();
  KernelObject(KernelObject&& other) noexcept;
  KernelObject& operator=(KernelObject&& other) noexcept;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  bool Valid() const { return dir_ != nullptr; }
  // Whether the object's shared entry still is the object this handle opened
  // (kind, generation, name, size). Another process of the namespace may
  // change the entry; operations on a handle that is no longer intact fail
  // with Damaged and waits on it fail.
  bool Intact() const;
  void Close();

  // internal: the directory and slot of the object, and what the handle opened there.
  ipc::Directory* directory() const { return dir_; }
  uint32_t slot() const { return slot_; }
  const ipc::ObjectIdentity& identity() const { return identity_; }

 protected:
  // Creates or opens the object `name` as `request` says and holds a handle to it.
  bool Attach(std::string_view name, const ipc::CreateRequest& request, bool* existed,
              ObjectError* error);
  bool DuplicateInto(KernelObject& copy) const;

 private:
  ipc::Directory* dir_ = nullptr;
  uint32_t slot_ = 0;
  ipc::ObjectIdentity identity_;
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
