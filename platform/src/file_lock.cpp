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
#include <optional>
#include <random>
#include <string>
#include <utility>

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
  bool global = false;
};

// The files of the lock `name` ("Global\" names in the Global folder, others
// in the session's); false when the name is not valid. Global locks lie in a
// folder open to the users of the Global folder's group, as the Global
// namespace is.
bool FilesOf(std::string_view name, LockFiles* files) {
  files->global = false;
  if (name.size() >= 7 && detail::EqualNoCase(name.substr(0, 7), "Global\\")) {
    files->global = true;
    name.remove_prefix(7);
  } else if (name.size() >= 6 && detail::EqualNoCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..")
    return false;
  const fs::path folder = (files->global ? runtime::GlobalFolder() : runtime::SessionFolder()) / "locks";
  files->lock = folder / (std::string(name) + ".lock");
  files->record = folder / (std::string(name) + ".holder");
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

bool Say(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

bool SameFile(int fd, const fs::path& path) {
  struct stat opened{}, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && IdOf(opened) == IdOf(named);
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

// The owners whose private lock files and holder records are believed: root,
// and the owner of the lock folder, of its namespace folder or of the root
// above that (the users who may remove or replace anything in the folder).
bool TrustedOwner(uid_t owner, const fs::path& folder) {
  if (owner == 0) return true;
  fs::path level = folder;
  for (int i = 0; i < 3 && !level.empty(); ++i, level = level.parent_path()) {
    struct stat st{};
    if (::stat(level.c_str(), &st) == 0 && st.st_uid == owner) return true;
  }
  return false;
}

// A private lock lies in a folder (and namespace folder) of this user or root:
// the owner of a folder may remove or replace every file in it.
bool FoldersOursOrRoots(const fs::path& folder, std::string* why) {
  for (const fs::path& level : {folder, folder.parent_path()}) {
    struct stat st{};
    if (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Say(why, "the folder " + level.string() + " is missing or not a folder");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return Say(why, "the folder " + level.string() + " belongs to uid " + std::to_string(st.st_uid) +
                          ", neither this user nor root");
  }
  return true;
}

// A lock file as its user makes a private one: a regular file of this user,
// mode 0600, with one name.
bool MadeAsPrivate(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
}

// A fresh private lock file under a name of its own in `folder`, already
// locked; -1 when none can be made.
int FreshLockedFile(const fs::path& folder, fs::path* made) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *made = folder / RandomName(".new");
    const int fd = ::open(made->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    ::fchmod(fd, 0600);  // whatever the umask
    struct flock exclusive = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &exclusive) == 0) return fd;
    ::close(fd);
    ::unlink(made->c_str());
    return -1;
  }
  return -1;
}

// Puts the file `made` in place of `lock`, where `found` stood (nothing when
// empty); false when another process put something else there meanwhile. An
// exchange of the two names replaces what stood there in one step, and then
// shows what was replaced: when it is not what this process found, another
// process replaced it first, and its file goes back.
bool Install(const fs::path& made, const fs::path& lock, const std::optional<FileId>& found) {
  if (!found) {
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, lock.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without renameat2: a second name is made in one step too.
    if (::link(made.c_str(), lock.c_str()) != 0) return false;
    ::unlink(made.c_str());
    return true;
  }
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, lock.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat replaced{};
    if (::lstat(made.c_str(), &replaced) == 0 && IdOf(replaced) == *found) {
      RemoveEntry(made);
      return true;
    }
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, lock.c_str(), RENAME_EXCHANGE) != 0) return true;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  RemoveEntry(lock);
  if (::link(made.c_str(), lock.c_str()) != 0) return false;
  ::unlink(made.c_str());
  return true;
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
  if (written && !placed) {  // something that is not a file stands at the record's name
    RemoveEntry(record);
    placed = ::rename(made.c_str(), record.c_str()) == 0;
  }
  if (!placed) ::unlink(made.c_str());
  return placed;
}

// The process that the holder record of a lock file owned by `owner` names,
// when the record is trustworthy and that process runs; 0 otherwise.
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
// process when its record says so. A caller who may open the lock file asks
// the lock; one who may not (another user of the group) believes the record
// of the lock file's owner when that owner is trusted for the folder.
struct PrivateState {
  bool held = false;
  int pid = 0;
};

PrivateState AskPrivate(const LockFiles& files) {
  struct stat lockStat{};
  if (::lstat(files.lock.c_str(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_nlink != 1 ||
      !TrustedOwner(lockStat.st_uid, files.lock.parent_path()))
    return {};
  const int fd = ::open(files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES) return {};
    const int pid = RecordedHolder(files, lockStat.st_uid);
    return {pid != 0, pid};
  }
  struct stat opened{};
  const bool held = ::fstat(fd, &opened) == 0 && IdOf(opened) == IdOf(lockStat) && WriteLocked(fd);
  ::close(fd);
  return {held, held ? RecordedHolder(files, lockStat.st_uid) : 0};
}

}  // namespace

FileLock FileLock::TryAcquire(std::string_view name, Reach reach, std::string* why) {
  FileLock lock;
  try {
    LockFiles files;
    if (!FilesOf(name, &files)) {
      Say(why, "not a valid lock name");
      return lock;
    }
    const fs::path folder = files.lock.parent_path();
    if (!ipc::EnsureFolder(folder, files.global ? 01770 : 0700)) {
      Say(why, "cannot make the folder " + folder.string());
      return lock;
    }
    if (reach == Reach::Group) {
      const int fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            files.global ? 0660 : 0600);
      if (fd < 0) {
        Say(why, "cannot open the lock file " + files.lock.string() + ": " + std::strerror(errno));
        return lock;
      }
      struct stat st{};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Say(why, files.lock.string() + " is not a regular file");
        return lock;
      }
      if (files.global && st.st_uid == ::geteuid()) ::fchmod(fd, 0660);
      struct flock exclusive = WholeFile(F_WRLCK);
      if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0) {
        ::close(fd);
        Say(why, "the lock is held");
        return lock;
      }
      lock.fd_ = fd;
      return lock;
    }

    if (!FoldersOursOrRoots(folder, why)) return lock;
    for (int attempt = 0; attempt < 4; ++attempt) {
      // What stands at the lock's name now: a lock file of this user's making
      // is used; anything else is replaced.
      std::optional<FileId> found;
      const int fd = ::open(files.lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && MadeAsPrivate(st)) {
          struct flock exclusive = WholeFile(F_WRLCK);
          if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0) {
            ::close(fd);
            Say(why, "the lock is held");
            return lock;
          }
          if (SameFile(fd, files.lock)) {
            lock.fd_ = fd;
            break;
          }
          ::close(fd);  // replaced meanwhile: looked at again
          continue;
        }
        found = IdOf(st);
        ::close(fd);
      } else if (errno != ENOENT) {
        struct stat st{};
        if (::lstat(files.lock.c_str(), &st) != 0) continue;
        found = IdOf(st);
      }
      fs::path made;
      const int fresh = FreshLockedFile(folder, &made);
      if (fresh < 0) {
        Say(why, "cannot make a lock file in " + folder.string() + ": " + std::strerror(errno));
        return lock;
      }
      if (Install(made, files.lock, found)) {
        lock.fd_ = fresh;
        break;
      }
      ::close(fresh);
      ::unlink(made.c_str());
    }
    if (lock.fd_ < 0) {
      Say(why, "the lock file " + files.lock.string() + " keeps changing");
      return lock;
    }
    // Told to the users who cannot ask the lock itself.
    if (WriteRecord(files.record)) lock.record_ = files.record.string();
  } catch (...) {
    lock.Release();
    Say(why, "out of memory");
  }
  return lock;
}

bool FileLock::IsHeld(std::string_view name, Reach reach) {
  try {
    LockFiles files;
    if (!FilesOf(name, &files)) return false;
    if (reach == Reach::Private) return AskPrivate(files).held;
    const int fd = ::open(files.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    LockFiles files;
    return FilesOf(name, &files) ? AskPrivate(files).pid : 0;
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
