// The kernel objects of one namespace, kept as entries of its folders, with
// every fact of ownership, liveness and identity told by the kernel:
//
// - The session's objects live in its folder, private to its user. The
//   machine's ("Global\") live in the two folders of machine_folders.h: the
//   trusted users' (root and the machine root's owner: the service), where
//   every process looks first and only they make names, and the group's,
//   where the other users of the machine root's group make theirs. A trusted
//   process creates only in its own folder, so nothing a member makes, races
//   or leaves decides what the service's names are.
// - A named object is a symbolic link `n.<escaped name>` whose link text is
//   the object's immutable description ("m:<id>", "e0:<id>", "s<max>:<id>",
//   "f<size>:<id>") and a state file `o.<id>` owned by the link's owner. The
//   link is never followed; its text cannot be changed: which object a name
//   is, and its kind, are the kernel's.
// - Page 0 of the state file is a header of group-writable data (futex word,
//   count, abandonment flag); a mapping's data follows it. Nothing in it
//   decides ownership, liveness or identity.
// - A process with handles on an object keeps one descriptor of its state
//   file, its own open file description, with a read lock (F_OFD_SETLK) on
//   byte 0: the object lives while anyone holds such a lock, and the kernel
//   drops it when its holder ends, however it ends. A write lock on byte 0
//   that is granted means nobody holds the object.
// - A mutex's owner process holds a classic (per-process) write lock on
//   byte 1; the kernel names its pid to anyone who asks. Such a lock goes
//   when its process closes any descriptor of the file, so a process never
//   opens a second one of a file it holds (see OpenState). The owner thread
//   is the process's own record: when it ends without giving the mutex back,
//   the process lets the lock go and the next taker, in any process, finds
//   the mutex abandoned.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "plat/kernel_object.h"

namespace plat::ipc {

enum class Kind : uint8_t { Free = 0, Mutex = 1, Event = 2, Semaphore = 3, Section = 4 };

struct CreateRequest {
  Kind kind = Kind::Free;
  bool create = true;        // false: open only
  bool manualReset = false;
  bool initialOwner = false;
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t size = 0;
};

// Splits "Global\x", "Local\x" or "x" into the namespace and the bare name.
ObjectError ParseObjectName(std::string_view full, bool* global, std::string_view* bare);

// What a name's link text says of its object: fixed for the object's life.
struct Description {
  Kind kind = Kind::Free;
  bool manualReset = false;
  int32_t maximum = 0;   // a semaphore's
  uint64_t size = 0;     // a mapping's
  uint64_t id = 0;       // names the state file o.<16 hex digits>
};
std::string EncodeDescription(const Description& d);
// Strict: anything but the exact form of EncodeDescription is refused.
bool DecodeDescription(std::string_view text, Description* d);
// The folder entry of a bare name: "n." and the name with bytes outside a
// safe set (and a leading '.') written %XX, or "n.h." and a hash of the name
// when that would be longer than kMaxEntryName.
std::string NameEntry(std::string_view bare);
std::string StateEntry(uint64_t id);
inline constexpr size_t kMaxEntryName = 200;

// Page 0 of a state file; a mapping's data starts at kStatePage.
inline constexpr size_t kStatePage = 4096;
inline constexpr uint32_t kStateMagic = 0x4F4A424F;  // "OBJO"
struct StateHeader {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> seq;     // futex word, bumped on every state change
  std::atomic<int32_t> count;    // an event's flag, a semaphore's count
  std::atomic<uint32_t> held;    // a mutex taken and not given back (abandonment)
  uint32_t nameLength;           // the full name, kept for hashed entries
  char name[kMaxObjectName + 4];
};
static_assert(sizeof(StateHeader) <= kStatePage);
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);

class Store;

// One object as this process holds it: all its handles share it.
struct Object {
  Store* store = nullptr;
  Description desc;
  int folder = -1;               // the folder of its entries (the store's, never closed)
  std::string entry;             // the name's folder entry; empty when unnamed
  std::string text;              // the name's link text
  uid_t owner = 0;               // who made the name
  int lockFd = -1;               // own open file description, read lock on byte 0
  dev_t device = 0;              // the state file's identity
  ino_t inode = 0;
  StateHeader* header = nullptr; // mapped through another description
  int handles = 0;               // under the store's registry lock
  // Mutex ownership inside this process (the kernel lock is the process's).
  std::mutex local;
  int32_t ownerTid = 0;
  int32_t recursion = 0;
};

class Store {
 public:
  // The store of a namespace, opened once per process; nullptr with `error`.
  static Store* For(bool global, ObjectError* error);

  // Creates or opens `bare` ("" makes an unnamed object) and takes a handle.
  ObjectError Attach(std::string_view bare, const CreateRequest& request, Object** object, bool* existed);
  void AddHandle(Object* object);
  // Drops a handle; the last one of the process gives the object up, and
  // removes it when no other process holds it.
  void ReleaseHandle(Object* object);

  bool Global() const { return global_; }

  // After fork in the child: every object gets a description of its own and
  // its hold again; the child owns no mutex.
  static void RenewAfterFork();

 private:
  // The folder an attach works in: the session's, the trusted users', the group's.
  enum class Role { Session, Trusted, Group };
  Store(int session, bool global);
  enum class Found { Used, Retry, Fail, Replace };
  ObjectError AttachIn(int folder, Role role, std::string_view bare, const std::string& entry,
                       const CreateRequest& request, Object** object, bool* existed);
  Found UseExisting(int folder, Role role, std::string_view bare, const std::string& entry, const std::string& text,
                    const struct stat& link, const CreateRequest& request, Object** object, bool* existed,
                    ObjectError* error);
  ObjectError MakeFresh(int folder, Role role, std::string_view bare, const std::string& entry,
                        const CreateRequest& request, bool replace, Object** object, bool* made);
  static bool MayRemove(int folder, Role role, const struct stat& entry);
  // Removes a folder entry: a file or link, or a folder, emptied or not.
  static void RemoveEntry(int folder, Role role, const std::string& entry, const struct stat& st);
  void Register(Object* object);

  int session_;  // the session's folder; -1 for the machine's namespace
  bool global_;
};

// Converts a held read lock to a write lock and back, and the like, on one
// byte of an open file description without waiting; false when refused.
bool LockByte(int fd, off_t byte, short type);
// A new open file description of the file that `fd` reaches (no locks of `fd`'s).
int ReopenFile(int fd);
// Opens the state file `entry` of `folder` for reading and writing: a regular
// file that this process does not hold already; -1 otherwise.
int OpenState(int folder, const std::string& entry);
// When this process holds the object whose state file is `st`: cuts the file
// back to `size` when it is longer (someone wrote past its end; -1: never)
// and returns true.
bool CutBackHeld(const struct stat& st, off_t size);
// Whether any process holds a lock on the file (an object's holder, a mutex's
// owner, a lock file's holder): asked without taking one.
bool AnyoneHolds(int fd);

// Mutex ownership by the calling thread.
enum class MutexTake { Taken, Abandoned, Busy, Failed };
MutexTake TryTakeMutex(Object& object, int32_t tid);
ObjectError GiveMutex(Object& object, int32_t tid);
// This process's pid when it owns the mutex, the owner's when the kernel
// tells it, -1 when another process owns it that the kernel does not name,
// 0 when it is free.
int MutexOwnerPid(Object& object);

}  // namespace plat::ipc
