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

// Makes the body of a mapped table of this build sound where it is (its counts
// and indices within the table); called with the table's own lock held, before
// the opener uses the table. False when the table cannot be used.
using TableRepair = bool (*)(TableHeader* table);

// Maps `file` (created with `mode` when missing, zero-filled, header and lock
// initialised) and returns the mapping, or nullptr. `size` is the whole file,
// header included. Every process keeps one table: a table of this build that
// `repair` finds damaged is repaired in place under its lock, never replaced.
// A file of another magic, version or size (a table left by another build), or
// one whose lock is not a lock of this build, is replaced by a fresh table only
// while no process maps it (each mapping holds a shared claim on the file);
// while one does, the opener gets nullptr. nullptr also comes when no fresh
// file can be made or another process keeps the file or the table locked
// beyond kTableLockWaitMs.
TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode, TableRepair repair = nullptr);

// A table's lock is held for a few field updates; a holder that keeps it this
// long (a stopped or hostile process) never lets go, and the locker gives up.
inline constexpr int kTableLockWaitMs = 5000;

// Holds a table's lock for a scope: waits at most kTableLockWaitMs, and takes
// over the lock of a holder that died. Held() is false when the lock was not
// taken; the caller then leaves the table alone.
class TableLock {
 public:
  explicit TableLock(TableHeader* table);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool Held() const { return lock_ != nullptr; }

 private:
  pthread_mutex_t* lock_;
};

// Creates `folder` (and its parents) with `mode` and gives an existing folder of
// this user `mode`; a set-group-ID bit that the folder inherited from its parent
// is kept. False when it cannot.
bool EnsureFolder(const std::filesystem::path& folder, unsigned mode);

}  // namespace plat::ipc
