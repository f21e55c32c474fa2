// The object directory of one namespace: a table in a shared file that holds
// every named and unnamed kernel object of the namespace, the processes that
// hold handles and how many each holds. The table's lock guards it; every state
// change of an object bumps the object's futex word, which waiters sleep on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ipc_process.h"
#include "ipc_shared_table.h"
#include "plat/kernel_object.h"

namespace plat::ipc {

enum class Kind : uint8_t { Free = 0, Mutex = 1, Event = 2, Semaphore = 3, Section = 4 };

// Room for a service's thousand-odd notification events beside everything else.
// Only the slots below each table's high-water mark are ever scanned.
// Slots are taken from the low end, so every slot below a mark has been used and
// none above it; a slot once used stays distinguishable from a fresh one (an
// object keeps its generation, a holder a state other than kHolderNeverUsed),
// and a mark never goes down. Every process of the namespace may write the
// marks and the entries: each user rebuilds the marks from the entries before
// it scans, never below the marks it has seen itself, and a process that
// opens the table finds them by a scan of the whole table.
inline constexpr uint32_t kMaxObjects = 8192;
inline constexpr uint32_t kMaxHolders = 16384;
inline constexpr uint32_t kMaxProcesses = 256;
inline constexpr uint32_t kNameBytes = 264;  // kMaxObjectName characters, NUL, padding

// One kernel object. `count` is an event's signalled flag, a semaphore's count or
// a mutex's recursion depth (0: free). Events and semaphores change `count` with
// atomic operations alone; a mutex and the bookkeeping change under the lock.
struct ObjectEntry {
  std::atomic<uint32_t> seq;      // futex word, bumped on every state change
  uint32_t unused;                // once a count of sleepers; wakes no longer depend on one
  uint32_t generation;            // 0 only in a slot never used
  int32_t handles;                // not kept: the holder entries say who holds it and whether it lives
  uint8_t kind;
  uint8_t named;
  uint8_t manualReset;
  uint8_t abandoned;              // a mutex whose owner died and that nobody took since
  std::atomic<int32_t> count;
  int32_t maximum;
  int32_t ownerPid;
  int32_t ownerTid;
  uint32_t nameHash;
  uint64_t ownerStart;
  uint64_t size;                  // a mapping's size in bytes
  uint8_t reserved[8];
  char name[kNameBytes];          // without the namespace prefix
};
static_assert(sizeof(ObjectEntry) == 328);
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(ObjectEntry, unused) == 4);
static_assert(offsetof(ObjectEntry, count) == 20);
static_assert(offsetof(ObjectEntry, ownerStart) == 40);
static_assert(offsetof(ObjectEntry, name) == 64);

struct ProcessEntry {
  int32_t pid;
  uint32_t used;
  uint64_t start;
};
static_assert(sizeof(ProcessEntry) == 16);

enum : uint32_t { kHolderNeverUsed = 0, kHolderHeld = 1, kHolderFreed = 2 };

// The handles one process holds on one object: the object lives while a holder
// holds it.
struct HolderEntry {
  uint32_t object;
  uint32_t process;
  int32_t count;
  uint32_t used;  // kHolderNeverUsed, kHolderHeld or kHolderFreed
};
static_assert(sizeof(HolderEntry) == 16);

struct DirectoryTable {
  TableHeader header;
  uint32_t generationCounter;
  uint32_t objectsUsed;  // high-water mark: objects[objectsUsed..] have never been used (a hint)
  uint32_t holdersUsed;  // high-water mark of holders (a hint)
  uint32_t reserved[13];
  ProcessEntry processes[kMaxProcesses];
  HolderEntry holders[kMaxHolders];
  ObjectEntry objects[kMaxObjects];
};
static_assert(offsetof(DirectoryTable, processes) == 128);
static_assert(offsetof(DirectoryTable, objects) == 128 + 16 * kMaxProcesses + 16 * kMaxHolders);

// A table's high-water marks as one locked step found them from the entries.
struct TableMarks {
  uint32_t objects;
  uint32_t holders;
};

// The hash of a bare name that an entry keeps beside it.
uint32_t HashName(std::string_view name);

// Splits "Global\x", "Local\x" or "x" into the namespace and the bare name.
ObjectError ParseObjectName(std::string_view full, bool* global, std::string_view* bare);

struct CreateRequest {
  Kind kind = Kind::Free;
  bool create = true;        // false: open only
  bool manualReset = false;
  bool initialOwner = false;
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t size = 0;
};

class Directory {
 public:
  // The directory of the namespace of `name` (after parsing), mapped once per process.
  static Directory* For(bool global, ObjectError* error);

  // Creates or opens the object `bare` ("" makes an unnamed one) and takes a
  // handle; `identity` is what the entry says of the object.
  ObjectError CreateOrOpen(std::string_view bare, const CreateRequest& request, uint32_t* slot,
                           bool* existed, ObjectIdentity* identity);
  bool AddHandle(uint32_t slot, const ObjectIdentity& identity);
  void ReleaseHandle(uint32_t slot, const ObjectIdentity& identity);
  // Whether the entry of `slot` still says `identity`.
  bool Matches(uint32_t slot, const ObjectIdentity& identity) const;

  ObjectEntry& Object(uint32_t slot) { return table_->objects[slot]; }
  TableHeader* Table() { return &table_->header; }
  bool Global() const { return global_; }
  // Opens the data file of the mapping that `identity` names: a plain file of
  // one link, never what a link leads to; -1 when there is none such.
  int OpenSection(uint32_t slot, const ObjectIdentity& identity) const;

  // Marks a mutex abandoned and free when its owner (as seen by the caller) has
  // died and still owns it. Call without the lock.
  void AbandonIfOwner(uint32_t slot, const ProcessIdentity& owner, int32_t tid);

 private:
  Directory(DirectoryTable* table, int folder, bool global);
  TableMarks MarksLocked(bool whole = false);
  uint32_t CurrentProcessLocked();
  void SweepLocked(const TableMarks& marks);
  bool HeldLocked(uint32_t slot, const TableMarks& marks) const;
  void FreeLocked(uint32_t slot);
  bool AddHolderLocked(uint32_t slot, uint32_t process, TableMarks& marks);
  uint32_t FreshObjectLocked(TableMarks& marks);

  DirectoryTable* table_;
  int folder_;  // the namespace's folder, held open: its files are reached through it
  bool global_;
  // Kept by this process (under the table's lock): the highest marks it has
  // seen, and the process entry it registered with, as whom.
  TableMarks seen_{0, 0};
  uint32_t processSlot_ = UINT32_MAX;
  ProcessIdentity registeredAs_;
};


}  // namespace plat::ipc
