// Tables that the processes of one namespace share through a mapped file, each
// guarded by a robust process-shared lock: a process that dies while holding the
// lock leaves it usable (the next locker repairs and goes on).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace plat::ipc {

// The first 64 bytes of every shared table file.
struct TableHeader {
  std::atomic<uint32_t> magic;  // set last, once the table is initialised
  uint32_t version;
  uint64_t size;                // bytes of the whole file
  pthread_mutex_t lock;
  uint8_t reserved[8];
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(sizeof(TableHeader) == 64);
static_assert(offsetof(TableHeader, lock) == 16);

// Maps `file` (created with `mode` when missing, zero-filled, header and lock
// initialised) and returns the mapping, or nullptr. `size` is the whole file,
// header included. A file of another magic, version or size (a table left by
// another build) is replaced by a fresh one; processes that still use the old
// file keep it, and nullptr comes only when no fresh file can be made.
TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode);

// Holds a table's lock for a scope.
class TableLock {
 public:
  explicit TableLock(TableHeader* table);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  pthread_mutex_t* lock_;
};

// Creates `folder` (and its parents) and gives it `mode`; false when it cannot.
bool EnsureFolder(const std::filesystem::path& folder, unsigned mode);

}  // namespace plat::ipc
