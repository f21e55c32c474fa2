// Named locks held as advisory locks on lock files: the kernel releases them
// when the holding descriptor closes, also when the process dies.
#include "plat/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ipc_process.h"
#include "ipc_shared_table.h"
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

struct LockFiles {
  fs::path lock;    // the lock file
  fs::path record;  // a private lock's holder record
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

LockFiles FilesIn(const fs::path& folder, const std::string& bare) {
  return LockFiles{folder / (bare + ".lock"), folder / (bare + ".holder")};
}

// A group lock's folder: in the machine's namespace open to the users of the
// Global folder's group, as the Global namespace is.
fs::path GroupFolder(bool global) { return (global ? runtime::GlobalFolder() : runtime::SessionFolder()) / "locks"; }

// The folder of the user `uid`'s private machine-wide locks and their holder
// records: that user's alone to write (mode 0755), so that nothing in it was
// made, linked or changed by anyone else. The session's locks lie in the
// session folder, which is its user's alone already.
fs::path PrivateFolder(uid_t uid) { return runtime::GlobalFolder() / ("private-" + std::to_string(uid)); }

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

bool Say(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string RandomName(const char* ending) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, ".%016" PRIx64 "%s", static_cast<uint64_t>(generator()), ending);
  return text;
}

// Removes what stands at `path`, a file or an empty folder.
void RemoveEntry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

// Whether `folder` is a folder that only `uid` (and root) can write.
bool WrittenOnlyBy(const fs::path& folder, uid_t uid) {
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

// Makes this user's private folder, or makes it so: whatever else stands at
// its name (another user's folder, a link, a file: anyone of the group may
// make a name in the Global folder) is moved out of the way, which the
// Global folder's owner and root may do in that sticky folder.
bool EnsurePrivateFolder(const fs::path& folder, std::string* why) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::mkdir(folder.c_str(), 0755);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return Say(why, "cannot make the folder " + folder.string());
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0)
        return Say(why, "cannot make the folder " + folder.string() + " private: " + std::strerror(errno));
      return true;
    }
    const fs::path displaced = folder.parent_path() / RandomName(".displaced");
    if (::rename(folder.c_str(), displaced.c_str()) != 0)
      return Say(why, "the folder " + folder.string() + " belongs to uid " + std::to_string(st.st_uid) +
                          " and cannot be moved away: " + std::strerror(errno));
    RemoveEntry(displaced);
  }
  return Say(why, "the folder " + folder.string() + " keeps changing");
}

// Writes this process's holder record in one step: every reader sees a whole
// record or none.
bool WriteRecord(const fs::path& record) {
  const ipc::ProcessIdentity me = ipc::CurrentProcess();
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%d %" PRIu64 "\n", me.pid, me.start);
  const fs::path made = record.parent_path() / RandomName(".rec");
  const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);  // every user of the folder reads it
  const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  bool placed = written && ::rename(made.c_str(), record.c_str()) == 0;
  if (written && !placed) {  // a folder of this user's stands at the record's name
    RemoveEntry(record);
    placed = ::rename(made.c_str(), record.c_str()) == 0;
  }
  if (!placed) ::unlink(made.c_str());
  return placed;
}

// The process that the holder record of a lock file owned by `owner` names,
// when the record is that owner's and that process runs; 0 otherwise.
int RecordedHolder(const LockFiles& files, uid_t owner) {
  const int fd = ::open(files.record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// The private lock in `files`, a folder only `owner` can write. A caller who
// may open the lock file asks the lock; one who may not (another user of the
// group) believes the owner's record, checked against the running processes.
PrivateState AskPrivateIn(const LockFiles& files, uid_t owner) {
  struct stat lockStat{};
  if (::lstat(files.lock.c_str(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_uid != owner)
    return {};
  const int fd = ::open(files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES) return {};
    const int pid = RecordedHolder(files, owner);
    return {pid != 0, pid};
  }
  const bool held = WriteLocked(fd);
  ::close(fd);
  return {held, held ? RecordedHolder(files, owner) : 0};
}

// The users whose private machine-wide locks are asked, in this order: the
// caller, root, and the owners of the Global folder (when it is one the
// machine's objects may use) and of the runtime root: the users a service
// runs as. A folder is believed only when its user alone can write it.
std::vector<uid_t> PrivateOwners() {
  std::vector<uid_t> owners{::geteuid(), 0};
  struct stat st{};
  if (runtime::CheckGlobalFolder() && ::stat(runtime::GlobalFolder().c_str(), &st) == 0) owners.push_back(st.st_uid);
  if (::stat(runtime::MachineRoot().c_str(), &st) == 0) owners.push_back(st.st_uid);
  std::vector<uid_t> unique;
  for (uid_t uid : owners)
    if (std::find(unique.begin(), unique.end(), uid) == unique.end()) unique.push_back(uid);
  return unique;
}

PrivateState AskPrivate(std::string_view name) {
  bool global = false;
  std::string bare;
  if (!ParseName(name, &global, &bare)) return {};
  if (!global) return AskPrivateIn(FilesIn(GroupFolder(false), bare), ::geteuid());
  for (uid_t owner : PrivateOwners()) {
    const fs::path folder = PrivateFolder(owner);
    if (!WrittenOnlyBy(folder, owner)) continue;
    const PrivateState state = AskPrivateIn(FilesIn(folder, bare), owner);
    if (state.held) return state;
  }
  return {};
}

// Opens (making it when missing) and locks the lock file `file`; -1 when it
// cannot, and `why` says why.
int LockFileIn(const fs::path& file, unsigned mode, std::string* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
      // A link or a folder at the name: removed where this user may (its own
      // folders), and tried once more.
      if ((errno == ELOOP || errno == EISDIR) && attempt == 0) {
        RemoveEntry(file);
        continue;
      }
      Say(why, "cannot open the lock file " + file.string() + ": " + std::strerror(errno));
      return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Say(why, file.string() + " is not a regular file");
      return -1;
    }
    if (st.st_uid == ::geteuid()) ::fchmod(fd, mode);
    struct flock exclusive = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0) {
      ::close(fd);
      Say(why, "the lock is held");
      return -1;
    }
    return fd;
  }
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
    const bool privateGlobal = global && reach == Reach::Private;
    const fs::path folder = privateGlobal ? PrivateFolder(::geteuid()) : GroupFolder(global);
    if (privateGlobal ? !EnsurePrivateFolder(folder, why) : !ipc::EnsureFolder(folder, global ? 01770 : 0700)) {
      if (!privateGlobal) Say(why, "cannot make the folder " + folder.string());
      return lock;
    }
    // One holder on the machine: a lock that a user a service may run as
    // holds is held for everybody (the others' own folders are not asked).
    if (privateGlobal && AskPrivate(name).held) {
      Say(why, "the lock is held");
      return lock;
    }
    const LockFiles files = FilesIn(folder, bare);
    lock.fd_ = LockFileIn(files.lock, reach == Reach::Group && global ? 0660 : 0600, why);
    // Told to the users who cannot ask the lock itself.
    if (lock.fd_ >= 0 && reach == Reach::Private && WriteRecord(files.record)) lock.record_ = files.record.string();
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
    if (!ParseName(name, &global, &bare)) return false;
    const int fd = ::open(FilesIn(GroupFolder(global), bare).lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
