// Named locks held as advisory locks on lock files: the kernel releases them
// when the holding descriptor closes, also when the process dies.
#include "plat/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

FileLock FileLock::TryAcquire(std::string_view name) {
  FileLock lock;
  bool global = false;
  if (name.size() >= 7 && detail::EqualNoCase(name.substr(0, 7), "Global\\")) {
    global = true;
    name.remove_prefix(7);
  } else if (name.size() >= 6 && detail::EqualNoCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..")
    return lock;
  try {
    const auto folder = (global ? runtime::GlobalFolder() : runtime::SessionFolder()) / "locks";
    // Global locks are open to the users of the Global folder's group, as the
    // Global namespace is.
    if (!ipc::EnsureFolder(folder, global ? 01770 : 0700)) return lock;
    const auto path = folder / (std::string(name) + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, global ? 0660 : 0600);
    if (fd < 0) return lock;
    struct stat st{};
    if (global && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0660);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return lock;
    }
    lock.fd_ = fd;
  } catch (...) {
  }
  return lock;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace plat
