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

}  // namespace

TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // The file creator's umask must not narrow a machine-wide table.
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, mode);
  // The file lock serialises initialisation between processes.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  TableHeader* table = nullptr;
  if (fstat(fd, &st) == 0 && (st.st_size == 0 || static_cast<size_t>(st.st_size) == size)) {
    bool fresh = st.st_size == 0;
    if (!fresh || ftruncate(fd, static_cast<off_t>(size)) == 0) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        table = static_cast<TableHeader*>(p);
        if (table->magic.load(std::memory_order_acquire) == 0) {
          table->version = version;
          table->size = size;
          InitRobustLock(&table->lock);
          table->magic.store(magic, std::memory_order_release);
        } else if (table->magic.load() != magic || table->version != version || table->size != size) {
          munmap(p, size);
          table = nullptr;
        }
      }
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return table;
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
