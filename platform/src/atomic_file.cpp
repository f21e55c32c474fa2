/*
 * Reads whole files and replaces them under an exclusive flock. LockedEdit takes the lock, reads
 * the target with ReadWholeFile and hands the text to the caller's edit callback. On Write it
 * calls ReplaceFile, which writes a temporary file beside the target, syncs it, renames it over
 * the target and then syncs the folder.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "unique_fd.h"

namespace plat::detail {
namespace {

// Writes `text` to a fresh temporary file in the target's folder and renames it
// over the target. The file keeps the permissions of the one it replaces.
bool ReplaceFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary sits in the target's folder so the rename stays on one file system; mkostemp
  // replaces the X's with a unique suffix and creates the file.
  std::string tmpl = path.string() + ".XXXXXX";
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st{};
  mode_t mode = 0644;
  // A new file gets 0644; an existing one keeps its permission bits, including setuid, setgid and
  // sticky.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
  // release() hands the descriptor over so Fd does not close it a second time; a failed close also
  // fails the write.
  ok = (::close(fd.release()) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) {
    // Make the rename itself durable.
    Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
  }
  ::unlink(tmpl.c_str());
  return false;
}

}  // namespace

FileRead ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // ENOENT or ENOTDIR mean the file, or a folder on its path, is absent; any other error, such as
  // EACCES, is Failed.
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing : FileRead::Failed;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return FileRead::Failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return FileRead::Ok;
}

bool LockedEdit(const std::filesystem::path& path, const std::filesystem::path& lockPath,
                const std::function<EditResult(std::string& text, bool exists)>& edit) {
  std::error_code ec;
  // If the check itself fails, ec swallows the error and the path is treated as a lock file.
  const bool lockIsFolder = std::filesystem::is_directory(lockPath, ec);
  Fd lock(lockIsFolder ? ::open(lockPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return false;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  std::string text;
  const FileRead read = ReadWholeFile(path, text);
  // A failed read stops before edit runs; a missing file reaches edit as empty text with exists
  // false.
  if (read == FileRead::Failed) return false;
  switch (edit(text, read == FileRead::Ok)) {
    case EditResult::Write:
      return ReplaceFile(path, text);
    case EditResult::Keep:
      return true;
    case EditResult::Abort:
      return false;
  }
  return false;  // the lock is released when `lock` closes
}

}  // namespace plat::detail
