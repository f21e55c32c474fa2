#include "ipc_shared_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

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

// The kind word of a lock made by InitRobustLock: a table whose lock carries
// another is not a table of this build (or was overwritten).
int RobustLockKind() {
  static const int kind = [] {
    pthread_mutex_t lock;
    InitRobustLock(&lock);
    const int k = lock.__data.__kind;
    pthread_mutex_destroy(&lock);
    return k;
  }();
  return kind;
}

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

// Maps an open table file of `size` bytes, initialising it when it is all
// zeros; nullptr when it cannot be mapped or (`unusable` set) when it holds a
// table of another layout.
TableHeader* MapOpenTable(int fd, size_t size, uint32_t magic, uint32_t version, bool* unusable) {
  *unusable = false;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* table = static_cast<TableHeader*>(p);
  if (table->magic.load(std::memory_order_acquire) == 0) {
    table->version = version;
    table->size = size;
    InitRobustLock(&table->lock);
    table->magic.store(magic, std::memory_order_release);
  } else if (table->magic.load() != magic || table->version != version || table->size != size ||
             table->lock.__data.__kind != RobustLockKind()) {
    munmap(p, size);
    *unusable = true;
    return nullptr;
  }
  return table;
}

// The mapped table, claimed and (under its lock) repaired where it lies;
// nullptr, unmapped, when either cannot be done.
TableHeader* ClaimAndRepair(int fd, TableHeader* table, size_t size, TableRepair repair) {
  bool usable = Claim(fd, F_RDLCK);
  if (usable && repair) {
    TableLock lock(table);
    usable = lock.Held() && repair(table);
  }
  if (!usable) munmap(table, size);
  return usable ? table : nullptr;
}

// Takes the file lock that serialises initialisation and replacement, waiting
// at most kTableLockWaitMs for a process that holds it.
bool LockFile(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTableLockWaitMs);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SameFile(int fd, const std::filesystem::path& file) {
  struct stat opened{}, named{};
  return fstat(fd, &opened) == 0 && stat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Puts a fresh table in place of `file`, which holds a table of another layout
// (left by another build of the suite) that no process maps: every process
// from now on opens the new one.
TableHeader* ReplaceTable(const std::filesystem::path& file, size_t size, uint32_t magic, uint32_t version,
                          unsigned mode, TableRepair repair) {
  const std::filesystem::path fresh = file.string() + ".new-" + std::to_string(getpid());
  unlink(fresh.c_str());
  int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  fchmod(fd, mode);
  TableHeader* table = nullptr;
  bool unusable = false;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) table = MapOpenTable(fd, size, magic, version, &unusable);
  if (table) table = ClaimAndRepair(fd, table, size, repair);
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
                      uint32_t version, unsigned mode, TableRepair repair) {
  for (;;) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    // The file creator's umask must not narrow a shared table, nor an old
    // file keep a wider mode.
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) fchmod(fd, mode);
    if (!LockFile(fd)) {
      close(fd);
      return nullptr;
    }
    // Another process replaced the file while this one waited: start again with the new one.
    if (!SameFile(fd, file)) {
      close(fd);
      continue;
    }
    TableHeader* table = nullptr;
    bool unusable = false;
    if (fstat(fd, &st) != 0) {
    } else if (st.st_size != 0 && static_cast<size_t>(st.st_size) != size) {
      unusable = true;
    } else if (st.st_size != 0 || ftruncate(fd, static_cast<off_t>(size)) == 0) {
      table = MapOpenTable(fd, size, magic, version, &unusable);
      if (table) table = ClaimAndRepair(fd, table, size, repair);
    }
    // Another layout: replaced only when no process maps it (nobody then holds
    // a claim that an exclusive one would meet).
    if (unusable && Claim(fd, F_WRLCK)) table = ReplaceTable(file, size, magic, version, mode, repair);
    flock(fd, LOCK_UN);
    close(fd);
    return table;
  }
}

namespace {
// ThreadSanitizer's runtime (GCC 12) does not intercept
// pthread_mutex_clocklock: it would miss the lock and report its unlock as
// one of an unlocked mutex. Its builds wait against the real-time clock with
// the intercepted pthread_mutex_timedlock; others keep the monotonic clock,
// which a change of the system time does not move.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kLockClock = CLOCK_REALTIME;
int LockUntil(pthread_mutex_t* lock, const timespec& deadline) { return pthread_mutex_timedlock(lock, &deadline); }
#else
constexpr clockid_t kLockClock = CLOCK_MONOTONIC;
int LockUntil(pthread_mutex_t* lock, const timespec& deadline) {
  return pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
}
#endif
}  // namespace

TableLock::TableLock(TableHeader* table) : lock_(&table->lock) {
  timespec deadline{};
  clock_gettime(kLockClock, &deadline);
  deadline.tv_sec += kTableLockWaitMs / 1000;
  deadline.tv_nsec += (kTableLockWaitMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000L;
  int rc;
  while ((rc = LockUntil(lock_, deadline)) == EINTR) {
  }
  // The previous holder died inside the lock: the table's updates are single
  // field writes, so it is consistent enough to go on.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(lock_);
  if (rc != 0) lock_ = nullptr;
}

TableLock::~TableLock() {
  if (lock_) pthread_mutex_unlock(lock_);
}

bool EnsureFolder(const std::filesystem::path& folder, unsigned mode) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == geteuid() && (st.st_mode & 07777 & ~S_ISGID) != mode)
    chmod(folder.c_str(), mode | (st.st_mode & S_ISGID));
  return true;
}

}  // namespace plat::ipc
