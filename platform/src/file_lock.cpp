// Named locks held as advisory locks on lock files: the kernel releases them
// when the holding descriptor closes, also when the process dies.
#include "plat/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include "ipc_object_store.h"
#include "ipc_process.h"
#include "ipc_shared_table.h"
#include "machine_folders.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat {

namespace fs = std::filesystem;

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), record_(std::move(other.record_)) {
  other.record_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    record_ = std::move(other.record_);
    other.record_.clear();
  }
  return *this;
}

namespace {

// Where a lock lies: its file, and a private lock's holder record, as entries
// of one folder.
struct LockFiles {
  int folder = -1;
  bool ownFolder = false;  // a descriptor of this call's own, closed with it
  std::string lock;
  std::string record;
  fs::path recordPath;     // the record, as a path (removed on release)
  LockFiles() = default;
  LockFiles(const LockFiles&) = delete;
  LockFiles& operator=(const LockFiles&) = delete;
  ~LockFiles() {
    if (ownFolder && folder >= 0) ::close(folder);
  }
};

// Splits a lock's name into its namespace and bare name; false when the name
// is not valid.
bool ParseName(std::string_view name, bool* global, std::string* bare) {
  *global = false;
  if (name.size() >= 7 && detail::EqualNoCase(name.substr(0, 7), "Global\\")) {
    *global = true;
    name.remove_prefix(7);
  } else if (name.size() >= 6 && detail::EqualNoCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..")
    return false;
  *bare = std::string(name);
  return true;
}

bool Say(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// An entry of a machine folder for the lock `bare`: `prefix` and the name
// written as an object's name is (ipc::NameEntry), never too long.
std::string MachineEntry(const char* prefix, const std::string& bare) { return prefix + ipc::NameEntry(bare).substr(2); }

// The files of a lock. A group lock of the machine lies in the group's folder
// (M/group, "l.<name>"), where every user of the group takes it: nothing
// there decides whether the trusted users' programs run. A private lock of
// the machine lies in the trusted users' folder (M/global, "p.<name>" and the
// record "r.<name>"), which only they write: only they take one. A session's
// locks lie in its folder's locks/, its user's alone. `make` makes the folder
// when missing; false (and `why`) when there is none.
bool FilesOf(const std::string& bare, bool global, FileLock::Reach reach, bool make, LockFiles* files,
             std::string* why) {
  if (global) {
    if (reach == FileLock::Reach::Private) {
      if (make && !ipc::CallerTrusted())
        return Say(why, "only root and the owner of " + runtime::MachineRoot().string() +
                            " hold the machine's private locks (a service of the machine runs as one of them)");
      files->folder = ipc::TrustedFolder(make, why);
      files->lock = MachineEntry("p.", bare);
      files->record = MachineEntry("r.", bare);
      files->recordPath = runtime::GlobalFolder() / files->record;
    } else {
      files->folder = ipc::GroupFolder(make, why);
      files->lock = MachineEntry("l.", bare);
    }
    return files->folder >= 0;
  }
  const fs::path folder = runtime::SessionFolder() / "locks";
  if (make && !ipc::EnsureFolder(folder, 0700)) return Say(why, "cannot make the folder " + folder.string());
  files->folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  files->ownFolder = true;
  files->lock = bare + ".lock";
  files->record = bare + ".holder";
  files->recordPath = folder / files->record;
  if (files->folder < 0) return Say(why, "no folder " + folder.string());
  return true;
}

// An exclusive lock on the whole file, held by the open file description: it
// meets every other description of the file, in this process or another, and
// ends when the description closes. F_OFD_GETLK asks about it without taking it.
struct flock WholeFile(short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Whether another open file description holds an exclusive lock on the file:
// a shared (reader's) lock, which anyone who may read the file can take, is
// not a holder's.
bool WriteLocked(int fd) {
  struct flock probe = WholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
}

std::string RandomName(const char* ending) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, ".%016" PRIx64 "%s", static_cast<uint64_t>(generator()), ending);
  return text;
}

// Removes what stands at `entry` of `folder`, a file or an empty folder.
void RemoveAt(int folder, const std::string& entry) {
  if (::unlinkat(folder, entry.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
    ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR);
}

// Writes this process's holder record in one step: every reader sees a whole
// record or none.
bool WriteRecord(const LockFiles& files) {
  const ipc::ProcessIdentity me = ipc::CurrentProcess();
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%d %" PRIu64 "\n", me.pid, me.start);
  const std::string made = RandomName(".rec");
  const int fd = ipc::WithRoom([&] {
    return ::openat(files.folder, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  });
  if (fd < 0) return false;
  ::fchmod(fd, 0644);  // every user of the folder reads it
  const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  bool placed = written && ::renameat(files.folder, made.c_str(), files.folder, files.record.c_str()) == 0;
  if (written && !placed) {  // a folder stands at the record's name
    RemoveAt(files.folder, files.record);
    placed = ::renameat(files.folder, made.c_str(), files.folder, files.record.c_str()) == 0;
  }
  if (!placed) ::unlinkat(files.folder, made.c_str(), 0);
  return placed;
}

// The process that the holder record names, when the record is a regular
// file of `owner`'s and that process runs; 0 otherwise.
int RecordedHolder(const LockFiles& files, uid_t owner) {
  const int fd = ::openat(files.folder, files.record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  char text[64] = {};
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == owner &&
                       st.st_size > 0 && st.st_size < static_cast<off_t>(sizeof text);
  const ssize_t n = trusted ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (n <= 0) return 0;
  int pid = 0;
  uint64_t start = 0;
  int used = 0;
  if (std::sscanf(text, "%d %" SCNu64 "\n%n", &pid, &start, &used) != 2 || used != n || pid <= 0 || start == 0)
    return 0;
  return ipc::ProcessStartTime(pid) == start ? pid : 0;
}

// What a caller learns of a private lock: whether it is held, and by which
// process when its record says so.
struct PrivateState {
  bool held = false;
  int pid = 0;
};

// A private lock lies in a folder that only trusted users (the session's:
// its user) write, and its file is its taker's. A caller who may open the
// lock file asks the lock; one who may not (another user of the group)
// believes the taker's record, checked against the running processes.
PrivateState AskPrivate(std::string_view name) {
  bool global = false;
  std::string bare;
  LockFiles files;
  if (!ParseName(name, &global, &bare) || !FilesOf(bare, global, FileLock::Reach::Private, false, &files, nullptr))
    return {};
  struct stat lockStat{};
  if (::fstatat(files.folder, files.lock.c_str(), &lockStat, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(lockStat.st_mode) || (global ? !ipc::TrustedUser(lockStat.st_uid) : lockStat.st_uid != ::geteuid()))
    return {};
  const int fd = ::openat(files.folder, files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES) return {};
    const int pid = RecordedHolder(files, lockStat.st_uid);
    return {pid != 0, pid};
  }
  const bool held = WriteLocked(fd);
  ::close(fd);
  return {held, held ? RecordedHolder(files, lockStat.st_uid) : 0};
}

// Opens (making it when missing) and locks the lock file of `files`; -1 when
// it cannot, and `why` says why. The lock counts only when the name still
// leads to the locked file: the sweep removes lock files nobody holds.
int LockFileIn(const LockFiles& files, unsigned mode, std::string* why) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ipc::WithRoom([&] {
      return ::openat(files.folder, files.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      mode);
    });
    if (fd < 0) {
      // A link or a folder at the name: removed where this user may, and tried again.
      if ((errno == ELOOP || errno == EISDIR) && attempt == 0) {
        RemoveAt(files.folder, files.lock);
        continue;
      }
      Say(why, "cannot open the lock file " + files.lock + ": " + std::strerror(errno));
      return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Say(why, files.lock + " is not a regular file");
      return -1;
    }
    if (st.st_uid == ::geteuid()) ::fchmod(fd, mode);
    struct flock exclusive = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0) {
      ::close(fd);
      Say(why, "the lock is held");
      return -1;
    }
    struct stat named{};
    if (::fstatat(files.folder, files.lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
        named.st_dev == st.st_dev)
      return fd;
    ::close(fd);  // removed or replaced meanwhile: the name's file is the lock
  }
  Say(why, "the lock file " + files.lock + " keeps changing");
  return -1;
}

}  // namespace

FileLock FileLock::TryAcquire(std::string_view name, Reach reach, std::string* why) {
  FileLock lock;
  try {
    bool global = false;
    std::string bare;
    if (!ParseName(name, &global, &bare)) {
      Say(why, "not a valid lock name");
      return lock;
    }
    LockFiles files;
    if (!FilesOf(bare, global, reach, true, &files, why)) return lock;
    // One holder on the machine: a private lock's file is its taker's, so
    // another trusted user may not open it, and asks its record.
    if (reach == Reach::Private && AskPrivate(name).held) {
      Say(why, "the lock is held");
      return lock;
    }
    lock.fd_ = LockFileIn(files, reach == Reach::Group && global ? 0660 : 0600, why);
    // Told to the users who cannot ask the lock itself.
    if (lock.fd_ >= 0 && reach == Reach::Private && WriteRecord(files)) lock.record_ = files.recordPath.string();
  } catch (...) {
    lock.Release();
    Say(why, "out of memory");
  }
  return lock;
}

bool FileLock::IsHeld(std::string_view name, Reach reach) {
  try {
    if (reach == Reach::Private) return AskPrivate(name).held;
    bool global = false;
    std::string bare;
    LockFiles files;
    if (!ParseName(name, &global, &bare) || !FilesOf(bare, global, reach, false, &files, nullptr)) return false;
    const int fd = ::openat(files.folder, files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteLocked(fd);
    ::close(fd);
    return held;
  } catch (...) {
    return false;
  }
}

int FileLock::HolderProcessId(std::string_view name) {
  try {
    return AskPrivate(name).pid;
  } catch (...) {
    return 0;
  }
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // The record goes first: while the lock is held, no other holder writes one.
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace plat
