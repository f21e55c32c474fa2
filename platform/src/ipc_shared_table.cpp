#include "ipc_shared_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "ipc_file_mapping.h"
#include "plat/shared_access.h"

namespace plat::ipc {
namespace {

// A process that maps a table holds a shared claim on its file's first byte (an
// open-file-description lock, which the mapping keeps for as long as it
// lives); a file that nobody claims is mapped by nobody.
bool Claim(int fd, short type) {
  struct flock claim{};
  claim.l_type = type;
  claim.l_whence = SEEK_SET;
  claim.l_start = 0;
  claim.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &claim) == 0;
}

// Maps an open table file of at least `size` bytes and writes its header
// where it differs from this build's (a fresh file, or a header written by
// someone else); nullptr when it cannot be mapped.
TableHeader* MapOpenTable(int fd, size_t size, uint32_t magic, uint32_t version) {
  auto* table = static_cast<TableHeader*>(MapFile(fd, size));
  if (!table) return nullptr;
  // Any opener writes these without the table's lock.
  if (shared::Read(&table->version) != version) shared::Write(&table->version, version);
  if (shared::Read(&table->size) != size) shared::Write(&table->size, size);
  if (table->magic.load(std::memory_order_acquire) != magic) table->magic.store(magic, std::memory_order_release);
  return table;
}

// The mapped table, claimed and (under its lock) repaired where it lies;
// nullptr, unmapped, when it cannot be repaired. The claim is a courtesy to
// the next opener: one that another process keeps it from taking (by a claim
// of its own) does not keep this process from the table.
TableHeader* ClaimAndRepair(int fd, TableHeader* table, size_t size, TableRepair repair) {
  Claim(fd, F_RDLCK);
  bool usable = true;
  if (repair) {
    TableLock lock(table);
    usable = lock.Held() && repair(table);
  }
  if (!usable) UnmapFile(table, size);
  return usable ? table : nullptr;
}

// Takes the file lock that serialises making and replacing a table, waiting at
// most kTableLockStuckMs for a process that holds it (an opener holds it for
// moments; one that keeps it is stopped or hostile).
bool LockFile(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTableLockStuckMs);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SameFile(int fd, const std::filesystem::path& file) {
  struct stat opened{}, named{};
  return fstat(fd, &opened) == 0 && lstat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// The fields of a table's header as its file holds them (zeros where it is shorter).
struct StoredHeader {
  uint32_t magic = 0, version = 0;
  uint64_t size = 0;
};
StoredHeader ReadHeader(int fd) {
  StoredHeader header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) header = StoredHeader{};
  return header;
}

// Puts a fresh table in place of `file`, which holds a table of another layout
// (left by another build of the suite) that no process maps: every process
// from now on opens the new one.
TableHeader* ReplaceTable(const std::filesystem::path& file, size_t size, uint32_t magic, uint32_t version,
                          unsigned mode, TableRepair repair) {
  const std::filesystem::path fresh = file.string() + ".new-" + std::to_string(getpid());
  unlink(fresh.c_str());
  int fd = OpenPlainFile(AT_FDCWD, fresh.c_str(), true, mode);
  if (fd < 0) return nullptr;
  fchmod(fd, mode);
  TableHeader* table = nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) table = MapOpenTable(fd, size, magic, version);
  if (table) table = ClaimAndRepair(fd, table, size, repair);
  close(fd);
  if (table && rename(fresh.c_str(), file.c_str()) != 0) {
    UnmapFile(table, size);
    table = nullptr;
  }
  if (!table) unlink(fresh.c_str());
  return table;
}

}  // namespace

TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode, TableRepair repair) {
  for (;;) {
    // A second name of the table (anyone of the group may make one) keeps
    // nobody from it; the header below decides whether it is one.
    int fd = OpenPlainFile(AT_FDCWD, file.c_str(), false, mode, true);
    if (fd < 0 && errno == ENOENT) fd = OpenPlainFile(AT_FDCWD, file.c_str(), true, mode);
    // Another process made the file, or put a fresh table in its place, meanwhile.
    if (fd < 0 && (errno == EEXIST || errno == ESTALE)) continue;
    if (fd < 0) return nullptr;
    // The file creator's umask must not narrow a shared table, nor an old
    // file keep a wider mode.
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) fchmod(fd, mode);
    // Without the file lock the table is only used where it lies, never replaced.
    const bool locked = LockFile(fd);
    // Another process replaced the file while this one waited: start again with the new one.
    if (!SameFile(fd, file)) {
      close(fd);
      continue;
    }
    TableHeader* mappedTable = nullptr;
    if (fstat(fd, &st) == 0) {
      const size_t length = static_cast<size_t>(st.st_size);
      const StoredHeader stored = ReadHeader(fd);
      const bool table = stored.magic == magic && stored.version == version && stored.size == size;
      // A file of several links may be anyone's file under a second name: it
      // is written only when it already is a table of this build.
      const bool ours = length == size && (table || (stored.magic == 0 && st.st_nlink == 1));
      // Nobody maps it when nobody holds a claim that an exclusive one would meet.
      const bool mapped = !locked || !Claim(fd, F_WRLCK);
      if (!mapped && length != 0 && !ours) {
        // Another layout that no process uses: a fresh table takes its place.
        mappedTable = ReplaceTable(file, size, magic, version, mode, repair);
      } else if (st.st_nlink != 1 && !table) {
        // In use, but perhaps not a table at all: left alone.
      } else if (length >= size || ftruncate(fd, static_cast<off_t>(size)) == 0) {
        // Ours, or in use: kept where it lies, grown back where it was cut short.
        mappedTable = MapOpenTable(fd, size, magic, version);
        if (mappedTable) mappedTable = ClaimAndRepair(fd, mappedTable, size, repair);
      }
    }
    if (locked) flock(fd, LOCK_UN);
    close(fd);
    return mappedTable;
  }
}

void UnmapTable(TableHeader* table, size_t size) { UnmapFile(table, size); }

int OpenPlainFile(int folder, const char* name, bool create, unsigned mode, bool links) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  const int fd = openat(folder, name, flags, mode);
  if (fd < 0) return -1;
  struct stat st{};
  const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_nlink == 1 || (links && st.st_nlink > 1));
  if (!plain) {
    close(fd);
    errno = st.st_nlink == 0 ? ESTALE : EPERM;  // removed since it was opened
    return -1;
  }
  return fd;
}

bool EnsureFolder(const std::filesystem::path& folder, unsigned mode) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  // A link in its place is not followed: neither used nor given this mode.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777 & ~S_ISGID) != mode)
    fchmod(fd, mode | (st.st_mode & S_ISGID));
  close(fd);
  return true;
}

}  // namespace plat::ipc
