// The lock of a shared table: one 32-bit word in the table's file, which every
// process that may use the table may also write. The word holds nothing that
// is ever followed or trusted as an address: 0 in its holder bits when free,
// else the id of the holding process (the threads of one process first take a
// lock of their own per table, so the word names processes only), a count of
// takings (so that a word that stays the same names one holding), and a bit
// that says someone sleeps on it. A locker takes the word over from a holder
// that no longer runs at once, and from any other holder that keeps the same
// word longer than kTableLockStuckMs (a stopped process, or a word written by
// someone else): every update under the lock takes microseconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat::ipc {

struct TableHeader;

// How long a locker waits in all before it gives up.
inline constexpr int kTableLockWaitMs = 5000;
// How long a word may stay the same before a locker takes it over, measured
// by the locker on its own clock. Long enough that a holder that the system
// does not run for a while under heavy load keeps it.
inline constexpr int kTableLockStuckMs = 2000;

class LocalTableLock;

// Holds a table's lock for a scope. Held() is false when the lock was not
// taken within kTableLockWaitMs; the caller then leaves the table alone.
class TableLock {
 public:
  explicit TableLock(TableHeader* table);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool Held() const { return word_ != nullptr; }

 private:
  std::atomic<uint32_t>* word_ = nullptr;
  LocalTableLock* local_;
  uint32_t pid_ = 0;
};

}  // namespace plat::ipc
