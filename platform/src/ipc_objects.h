// Shared step of the kernel-object classes: changing an object's state in its
// header, waking its waiters afterwards.
#pragma once

#include "ipc_futex.h"
#include "ipc_object_store.h"

namespace plat::ipc {

// Runs `change` on the object's header when the handle is valid and of
// `kind` (`change` uses atomic operations only). `change` returns an error,
// or None after changing the state; then the object's futex word is bumped
// and its waiters are woken.
template <class Change>
ObjectError ChangeObject(const KernelObject& object, Kind kind, Change&& change) {
  if (!object.Valid() || object.object()->desc.kind != kind) return ObjectError::InvalidArgument;
  if (!object.Intact()) return ObjectError::Damaged;
  StateHeader& h = *object.object()->header;
  ObjectError error = change(h);
  if (error != ObjectError::None) return error;
  h.seq.fetch_add(1);
  // Always woken: nothing in the header that another process may write
  // decides whether anyone sleeps.
  FutexWakeAll(&h.seq);
  return ObjectError::None;
}

// A semaphore's count as its maximum allows: another process may have
// written any value into it.
inline int32_t ClampedCount(int32_t raw, int32_t maximum) { return raw < 0 ? 0 : raw > maximum ? maximum : raw; }

inline bool Report(ObjectError result, ObjectError* error) {
  if (error) *error = result;
  return result == ObjectError::None;
}

}  // namespace plat::ipc
