// Shared step of the kernel-object classes: changing its state under the directory lock, waking its waiters afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "ipc_directory.h"
#include "ipc_futex.h"

namespace plat::ipc {

// Runs `change` on the object's entry when the handle is valid, of `kind`
// and its entry still is the object it opened (under the directory lock when
// `locked`; otherwise `change` uses atomic operations only). `change` returns
// an error, or None after changing the state; then the object's futex word is
// bumped and its waiters are woken.
template <class Change>
ObjectError ChangeObject(const KernelObject& object, Kind kind, bool locked, Change&& change) {
  if (!object.Valid() || object.identity().kind != static_cast<uint8_t>(kind)) return ObjectError::InvalidArgument;
  Directory* dir = object.directory();
  ObjectEntry& e = dir->Object(object.slot());
  {
    std::optional<TableLock> lock;
    if (locked) {
      lock.emplace(dir->Table());
      if (!lock->Held()) return ObjectError::TableBusy;
    }
    if (!object.Intact()) return ObjectError::Damaged;
    ObjectError error = change(e);
    if (error != ObjectError::None) return error;
    e.seq.fetch_add(1);
  }
  // Always woken: a count of sleepers in the entry could be written by any
  // member of the group, and a wake that trusted it could leave a waiter asleep.
  FutexWakeAll(&e.seq);
  return ObjectError::None;
}

inline bool Report(ObjectError result, ObjectError* error) {
  if (error) *error = result;
  return result == ObjectError::None;
}

}  // namespace plat::ipc
