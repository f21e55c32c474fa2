// A named lock that the operating system gives up when its holder ends, also
// by a crash: one lock file per name under the runtime folders, held with an
// exclusive advisory lock. Names follow the kernel-object namespaces:
// "Global\name" is one per machine, "Local\name" and a bare name one per
// user session.
//
// A lock is of one of two reaches:
//  - Group: a lock the users of the machine root's group share on purpose
//    (one user of a device at a time). A machine-wide one lies in the group's
//    folder (`group/`, file mode 0660), where every user of the group may
//    make it first: nothing there decides whether the trusted users' programs
//    run. A lock file nobody holds may be swept away; a taker holds the lock
//    only once its file is still the name's.
//  - Private: a lock that says "this program runs" (one instance, a running
//    service). A machine-wide one lies in the trusted users' folder
//    (`global/`, which only root and the machine root's owner write), and only
//    they take one: a service of the machine runs as one of them. A session's
//    lies in the session folder. Its file is mode 0600: no other user can
//    open it, so none can lock it, hold it or keep it from being taken.
//    Beside it the holder writes a holder record (its process id and start
//    time) that every user may read; a user who cannot ask the lock itself
//    learns from that record, checked against the running processes, whether
//    and by whom it is held.
// Asking whether a lock is held, or who holds it, makes no folder.
// Only an exclusive (write) lock counts as held: a reader's lock on a lock
// file is never taken for its holder's.
#pragma once

#include <string>
#include <string_view>

#include "plat/export.h"

namespace plat {

class PLAT_EXPORT FileLock {
 public:
  enum class Reach { Group, Private };

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting. Not held when another handle, in this or
  // another process, holds it, or the name is not valid (empty, a further
  // backslash) or the lock file cannot be made (a private machine-wide lock:
  // when the caller is not one of the machine's trusted users). `why` (when
  // given) says why a lock was not taken.
  static FileLock TryAcquire(std::string_view name, Reach reach = Reach::Group, std::string* why = nullptr);
  // Whether a handle, in this or another process, holds the lock `name`; asks
  // without taking it. False also when the lock file cannot be read, or, for a
  // private lock that the caller cannot open, when its holder record names
  // no running process.
  static bool IsHeld(std::string_view name, Reach reach = Reach::Group);
  // The process that holds the private lock `name`: the process its holder
  // record names, when the record is a regular file of the lock file's
  // owner's, the process runs with the start time it records, and, for a
  // caller who can open the lock file, the lock is held. 0 when none is known.
  static int HolderProcessId(std::string_view name);

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
  std::string record_;  // the holder record of a private lock, removed on release
};

}  // namespace plat
