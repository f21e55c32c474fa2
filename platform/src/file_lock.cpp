// Named locks held as advisory locks on lock files: the kernel releases them
// when the holding descriptor closes, also when the process dies.
#include "plat/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "ipc_shared_table.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat {

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// The lock file of `name` ("Global\" names in the Global folder, others in the
// session's); false when the name is not valid. Global locks are open to the
// users of the Global folder's group, as the Global namespace is.
bool LockFile(std::string_view name, std::filesystem::path* file, bool* global) {
  *global = false;
  if (name.size() >= 7 && detail::EqualNoCase(name.substr(0, 7), "Global\\")) {
    *global = true;
    name.remove_prefix(7);
  } else if (name.size() >= 6 && detail::EqualNoCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..")
    return false;
  *file = (*global ? runtime::GlobalFolder() : runtime::SessionFolder()) / "locks" / (std::string(name) + ".lock");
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

}  // namespace

FileLock FileLock::TryAcquire(std::string_view name) {
  FileLock lock;
  try {
    std::filesystem::path path;
    bool global = false;
    if (!LockFile(name, &path, &global) || !ipc::EnsureFolder(path.parent_path(), global ? 01770 : 0700))
      return lock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, global ? 0660 : 0600);
    if (fd < 0) return lock;
    struct stat st{};
    if (global && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0660);
    struct flock exclusive = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0) {
      ::close(fd);
      return lock;
    }
    lock.fd_ = fd;
  } catch (...) {
  }
  return lock;
}

bool FileLock::IsHeld(std::string_view name) {
  try {
    std::filesystem::path path;
    bool global = false;
    if (!LockFile(name, &path, &global)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe = WholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
  } catch (...) {
    return false;
  }
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace plat
