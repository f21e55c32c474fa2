// Private files for biometric data: a new file made under a random name in
// the target's folder, then put at the name only where the name is free or
// holds a regular file of the user's own. Every step works on the folder's
// descriptor, so the new file and the name stay in one folder.
#include "plat/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "unique_fd.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using detail::Fd;
using detail::WriteAll;

// The system's error codes, with a message of its own for a name that holds
// something the user may not write into.
class PrivateFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "private file"; }
  std::string message(int code) const override {
    if (code == EEXIST)
      return "the name holds something other than a file of the user's own (another user's file or a link)";
    return std::generic_category().message(code);
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    return {code, std::generic_category()};
  }
};

std::error_code Errno(int code) {
  static const PrivateFileCategory category;
  return {code, category};
}

// The folder of `path`, open, and the name in it.
std::error_code OpenFolder(const fs::path& path, Fd& folder, std::string& name) {
  if (path.empty()) return Errno(EINVAL);
  name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return Errno(EISDIR);
  const fs::path parent = path.parent_path();
  folder.Reset(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder.get() < 0 ? Errno(errno) : std::error_code();
}

enum class AtName { Free, Own };

// What stands at `name`: nothing, or a regular file of the user's own; any
// other thing is an error.
std::error_code Examine(int folder, const std::string& name, AtName& at) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Errno(errno);
    at = AtName::Free;
    return {};
  }
  if (S_ISDIR(st.st_mode)) return Errno(EISDIR);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Errno(EEXIST);
  at = AtName::Own;
  return {};
}

// A new private file under a random name in `folder`: its descriptor and name.
std::error_code MakeBeside(int folder, Fd& file, std::string& made) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".%016" PRIx64 ".new", static_cast<uint64_t>(generator()));
    const int fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Errno(errno);
    }
    file.Reset(fd);
    made = name;
    // The umask may have taken bits away; it never adds any.
    if (::fchmod(fd, 0600) != 0) {
      const int error = errno;
      ::unlinkat(folder, name, 0);
      return Errno(error);
    }
    return {};
  }
  return Errno(EEXIST);
}

// Puts the file `made` at `name`: where the name is free only while it is
// still free, where it holds the user's own file in that file's place. On
// failure `made` is removed and the name is as it was.
std::error_code Place(int folder, const std::string& made, const std::string& name) {
  std::error_code error = Errno(EEXIST);  // when the name keeps changing
  for (int attempt = 0; attempt < 8; ++attempt) {
    AtName at;
    if ((error = Examine(folder, name, at))) break;
    if (at == AtName::Own) {
      if (::renameat(folder, made.c_str(), folder, name.c_str()) == 0) return {};
      error = Errno(errno);
      break;
    }
    if (::renameat2(folder, made.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link also never replaces.
      if (::linkat(folder, made.c_str(), folder, name.c_str(), 0) == 0) {
        ::unlinkat(folder, made.c_str(), 0);
        return {};
      }
    }
    const int code = errno;
    error = Errno(code);
    if (code != EEXIST) break;  // else something took the name meanwhile: look again
  }
  ::unlinkat(folder, made.c_str(), 0);
  return error;
}

}  // namespace

std::error_code WritePrivateFile(const fs::path& path, std::span<const uint8_t> bytes) {
  Fd folder, file;
  std::string name, made;
  if (std::error_code error = OpenFolder(path, folder, name)) return error;
  // The name is looked at first, so that a refused name costs no write.
  AtName at;
  if (std::error_code error = Examine(folder.get(), name, at)) return error;
  if (std::error_code error = MakeBeside(folder.get(), file, made)) return error;
  int error = WriteAll(file.get(), bytes.data(), bytes.size()) ? 0 : errno;
  if (::close(file.release()) != 0 && !error) error = errno;
  if (error) {
    ::unlinkat(folder.get(), made.c_str(), 0);
    return Errno(error);
  }
  return Place(folder.get(), made, name);
}

std::error_code WritePrivateFile(const fs::path& path, std::string_view bytes) {
  return WritePrivateFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

int CreatePrivateFile(const fs::path& path, std::error_code& error) {
  Fd folder, file;
  std::string name, made;
  AtName at;
  if ((error = OpenFolder(path, folder, name)) || (error = Examine(folder.get(), name, at)) ||
      (error = MakeBeside(folder.get(), file, made)) || (error = Place(folder.get(), made, name)))
    return -1;
  return file.release();
}

std::error_code KeepPrivateFile(const fs::path& path) {
  Fd folder;
  std::string name;
  if (std::error_code error = OpenFolder(path, folder, name)) return error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT) {
      file.Reset(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.get() < 0 && errno == EEXIST) continue;  // made meanwhile: look at it
    }
    if (file.get() < 0) return Errno(errno == ELOOP ? EEXIST : errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return Errno(errno);
    if (S_ISDIR(st.st_mode)) return Errno(EISDIR);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Errno(EEXIST);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) return Errno(errno);
    return {};
  }
  return Errno(EEXIST);
}

}  // namespace plat
