#include "ipc_shared_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plat::ipc {
namespace {

void InitRobustLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Maps an open table file of `size` bytes, initialising it when it is all
// zeros; nullptr when it cannot be mapped or (`otherLayout` set) when it holds
// a table of another layout.
TableHeader* MapOpenTable(int fd, size_t size, uint32_t magic, uint32_t version, bool* otherLayout) {
  *otherLayout = false;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* table = static_cast<TableHeader*>(p);
  if (table->magic.load(std::memory_order_acquire) == 0) {
    table->version = version;
    table->size = size;
    InitRobustLock(&table->lock);
    table->magic.store(magic, std::memory_order_release);
  } else if (table->magic.load() != magic || table->version != version || table->size != size) {
    munmap(p, size);
    *otherLayout = true;
    return nullptr;
  }
  return table;
}

bool SameFile(int fd, const std::filesystem::path& file) {
  struct stat opened{}, named{};
  return fstat(fd, &opened) == 0 && stat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Puts a fresh table in place of `file`, which holds a table of another layout
// (left by another build of the suite): processes still using the old one keep
// their mapping of it, every process from now on opens the new one.
TableHeader* ReplaceTable(const std::filesystem::path& file, size_t size, uint32_t magic, uint32_t version,
                          unsigned mode) {
  const std::filesystem::path fresh = file.string() + ".new-" + std::to_string(getpid());
  unlink(fresh.c_str());
  int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  fchmod(fd, mode);
  TableHeader* table = nullptr;
  bool otherLayout = false;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) table = MapOpenTable(fd, size, magic, version, &otherLayout);
  close(fd);
  if (table && rename(fresh.c_str(), file.c_str()) != 0) {
    munmap(table, size);
    table = nullptr;
  }
  if (!table) unlink(fresh.c_str());
  return table;
}

}  // namespace

TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode) {
  for (;;) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    // The file creator's umask must not narrow a machine-wide table.
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, mode);
    // The file lock serialises initialisation and replacement between processes.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Another process replaced the file while this one waited: start again with the new one.
    if (!SameFile(fd, file)) {
      close(fd);
      continue;
    }
    TableHeader* table = nullptr;
    bool otherLayout = false;
    if (fstat(fd, &st) != 0) {
    } else if (st.st_size != 0 && static_cast<size_t>(st.st_size) != size) {
      otherLayout = true;
    } else if (st.st_size != 0 || ftruncate(fd, static_cast<off_t>(size)) == 0) {
      table = MapOpenTable(fd, size, magic, version, &otherLayout);
    }
    if (otherLayout) table = ReplaceTable(file, size, magic, version, mode);
    flock(fd, LOCK_UN);
    close(fd);
    return table;
  }
}

TableLock::TableLock(TableHeader* table) : lock_(&table->lock) {
  int rc = pthread_mutex_lock(lock_);
  // The previous holder died inside the lock: the table's updates are single
  // field writes, so it is consistent enough to go on.
  if (rc == EOWNERDEAD) pthread_mutex_consistent(lock_);
}

TableLock::~TableLock() { pthread_mutex_unlock(lock_); }

bool EnsureFolder(const std::filesystem::path& folder, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return false;
  struct stat st{};
  if (stat(folder.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode)
    chmod(folder.c_str(), mode);
  return true;
}

}  // namespace plat::ipc
