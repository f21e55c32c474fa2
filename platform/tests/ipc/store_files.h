// The folder entries of named objects, as a process of the folder's group
// reaches them from outside: the name's link "n.<name>" (for names of
// letters, digits, '_', '-' and '.' not first, which stand as they are) and
// the state file "o.<id>" that the link's text "<kind>:<id>" names.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace plat::testing {

// Takes a write lock of the open file description on `length` bytes from
// `start` (0: to the end) without waiting, as a member holding them would.
inline bool LockBytes(int fd, off_t start, off_t length) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

inline std::filesystem::path NameLink(const std::filesystem::path& folder, const std::string& bare) {
  return folder / ("n." + bare);
}

// The state file that the name `bare` in `folder` reads; empty when the name
// is no object's.
inline std::filesystem::path StateFile(const std::filesystem::path& folder, const std::string& bare) {
  char text[128];
  const ssize_t n = readlink(NameLink(folder, bare).c_str(), text, sizeof text - 1);
  if (n <= 0) return {};
  const std::string link(text, static_cast<size_t>(n));
  const size_t colon = link.find(':');
  if (colon == std::string::npos || link.size() - colon - 1 != 16) return {};
  return folder / ("o." + link.substr(colon + 1));
}

// Opens the state file of the object `bare` as a holder of its own would
// (a read lock of the open file description on byte 0): the object and its
// name outlive their last handle while the descriptor is open. -1 when it
// cannot. LockBytes(fd, 0, 1) then keeps everyone from creating or opening
// the name (as a process killed while it closed the object last would)
// until the descriptor is closed.
inline int HoldStateFile(const std::filesystem::path& folder, const std::string& bare) {
  const std::filesystem::path state = StateFile(folder, bare);
  const int fd = state.empty() ? -1 : open(state.c_str(), O_RDWR | O_CLOEXEC);
  struct flock l{};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every state file in `folder`.
inline std::vector<std::filesystem::path> StateFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* d = readdir(dir))
      if (std::strncmp(d->d_name, "o.", 2) == 0) files.push_back(folder / d->d_name);
    closedir(dir);
  }
  return files;
}

}  // namespace plat::testing
