// Mutexes, events and semaphores with the semantics of the Windows kernel objects,
// shared between processes by name (see kernel_object.h for names and waits).
#pragma once

#include <cstdint>
#include <string_view>

#include "plat/kernel_object.h"

namespace plat {

// Create-or-open results: `existed` (when given) tells whether the name was
// already taken (ERROR_ALREADY_EXISTS); the creation arguments then have no
// effect. On failure the returned handle is not valid and `error` says why.

class PLAT_EXPORT Mutex : public KernelObject {
 public:
  Mutex() = default;
  // With `initialOwner` the calling thread owns the new mutex (not an existing one).
  static Mutex Create(std::string_view name, bool initialOwner = false, bool* existed = nullptr,
                      ObjectError* error = nullptr);
  static Mutex Open(std::string_view name, ObjectError* error = nullptr);
  Mutex Duplicate() const;

  // Waits for ownership; recursive for the owning thread (each wait needs a release).
  WaitStatus Lock(uint32_t timeoutMs = kInfinite) const { return Wait(*this, timeoutMs); }
  // Fails with NotOwner and changes nothing when the calling thread does not own it.
  bool Release(ObjectError* error = nullptr) const;
  // The id of the process whose thread owns the mutex now; 0 when it is free.
  int OwnerProcessId() const;

};

class PLAT_EXPORT Event : public KernelObject {
 public:
  Event() = default;
  // A manual-reset event stays set and releases every waiter; an auto-reset one
  // releases exactly one waiter and clears itself.
  static Event Create(std::string_view name, bool manualReset, bool initialState,
                      bool* existed = nullptr, ObjectError* error = nullptr);
  static Event Open(std::string_view name, ObjectError* error = nullptr);
  Event Duplicate() const;

  bool Set() const;
  bool Reset() const;

};

class PLAT_EXPORT Semaphore : public KernelObject {
 public:
  Semaphore() = default;
  // 0 <= initialCount <= maximumCount, maximumCount > 0.
  static Semaphore Create(std::string_view name, int32_t initialCount, int32_t maximumCount,
                          bool* existed = nullptr, ObjectError* error = nullptr);
  static Semaphore Open(std::string_view name, ObjectError* error = nullptr);
  Semaphore Duplicate() const;

  // Adds `count` (> 0); beyond the maximum it fails with LimitExceeded and changes nothing.
  bool Release(int32_t count = 1, int32_t* previousCount = nullptr,
               ObjectError* error = nullptr) const;

};

}  // namespace plat
