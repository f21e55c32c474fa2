// A named lock that the operating system gives up when its holder ends, also
// by a crash: one lock file per name under the runtime folders, held with an
// exclusive advisory lock. Names follow the kernel-object namespaces:
// "Global\name" is one per machine, "Local\name" and a bare name one per
// user session.
//
// A lock is of one of two reaches:
//  - Group: a lock the users of the Global folder's group share on purpose
//    (one user of a device at a time); its file is open to the group.
//  - Private: a lock that says "this program runs" (one instance, a running
//    service). A machine-wide one lies in its user's private folder
//    (`global/private-<uid>`, mode 0755: nobody else can make, link or change
//    anything in it; whatever else stood at the folder's name is moved away),
//    a session's in the session folder. Its file is mode 0600: no other user
//    can open it, so none can lock it, hold it or keep it from being taken.
//    Beside it the holder writes a holder record (its process id and start
//    time) that every user may read; a user who cannot ask the lock itself
//    learns from that record, checked against the running processes, whether
//    and by whom it is held. Other users look for it in the private folders
//    of the users a service may run as (root, the owners of the Global folder
//    and of the runtime root) and believe a folder only when its user alone
//    can write it.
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
  // backslash) or the lock file cannot be made (for a private machine-wide
  // lock: when another user's entry stands at the private folder's name and
  // this user may not move it away). `why` (when given) says why a lock was
  // not taken.
  static FileLock TryAcquire(std::string_view name, Reach reach = Reach::Group, std::string* why = nullptr);
  // Whether a handle, in this or another process, holds the lock `name`; asks
  // without taking it. False also when the lock file cannot be read, or, for a
  // private lock that the caller cannot open, when no holder record of the
  // private folder's user names a running process.
  static bool IsHeld(std::string_view name, Reach reach = Reach::Group);
  // The process that holds the private lock `name`: the process its holder
  // record names, when the record lies in a private folder as above and is
  // its user's own regular file, the process runs with the start time it
  // records, and, for a caller who can open the lock file, the lock is held.
  // 0 when none is known.
  static int HolderProcessId(std::string_view name);

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
  std::string record_;  // the holder record of a private lock, removed on release
};

}  // namespace plat
