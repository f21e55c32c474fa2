// A named lock that the operating system gives up when its holder ends, also
// by a crash: one lock file per name under the runtime folders, held with an
// exclusive advisory lock. Names follow the kernel-object namespaces:
// "Global\name" is one per machine, "Local\name" and a bare name one per
// user session.
#pragma once

#include <string_view>

#include "plat/export.h"

namespace plat {

class PLAT_EXPORT FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting. Not held when another handle, in this or
  // another process, holds it, or the name is not valid (empty, a further
  // backslash) or the lock file cannot be made.
  static FileLock TryAcquire(std::string_view name);
  // Whether a handle, in this or another process, holds the lock `name`; asks
  // without taking it. False also when the lock file cannot be read.
  static bool IsHeld(std::string_view name);
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace plat
