#include "ipc_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cstring>
#include <mutex>
#include <string>

#include "ipc_futex.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat::ipc {
namespace {

constexpr uint32_t kDirectoryMagic = 0x4A424F46;  // "FOBJ"
constexpr uint32_t kDirectoryVersion = 3;
constexpr uint32_t kNone = UINT32_MAX;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && detail::EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Frees a mutex whose owner died; the next waiter takes it as abandoned.
void MarkAbandoned(ObjectEntry& e) {
  e.count = 0;
  e.ownerPid = e.ownerTid = 0;
  e.ownerStart = 0;
  e.abandoned = 1;
  e.seq.fetch_add(1);
  FutexWakeAll(&e.seq);
}

bool EverUsed(const ObjectEntry& e) { return e.generation != 0 || e.kind != static_cast<uint8_t>(Kind::Free); }
bool EverUsed(const HolderEntry& h) { return h.used != kHolderNeverUsed; }

// The high-water mark of `capacity` entries: `stored` when it lies on the
// boundary between the used slots and the fresh ones, else the slot after the
// last one ever used.
template <class Entry>
uint32_t HighWaterMark(const Entry* entries, uint32_t capacity, uint32_t stored) {
  if (stored <= capacity && (stored == 0 || EverUsed(entries[stored - 1])) &&
      (stored == capacity || !EverUsed(entries[stored])))
    return stored;
  uint32_t mark = capacity;
  while (mark > 0 && !EverUsed(entries[mark - 1])) --mark;
  return mark;
}

// Every process of the namespace may write the stored marks, also between two
// reads: a locked step reads them once, rebuilt from the entries, and scans up
// to its own copy.
TableMarks RebuildMarks(DirectoryTable& t) {
  const uint32_t objects = std::atomic_ref<uint32_t>(t.objectsUsed).load(std::memory_order_relaxed);
  const uint32_t holders = std::atomic_ref<uint32_t>(t.holdersUsed).load(std::memory_order_relaxed);
  TableMarks marks{HighWaterMark(t.objects, kMaxObjects, objects), HighWaterMark(t.holders, kMaxHolders, holders)};
  if (marks.objects != objects) t.objectsUsed = marks.objects;
  if (marks.holders != holders) t.holdersUsed = marks.holders;
  return marks;
}

uint32_t NextGeneration(DirectoryTable& t) {
  if (++t.generationCounter == 0) t.generationCounter = 1;  // 0 marks a fresh slot
  return t.generationCounter;
}

// Makes a table found on disk sound where it lies, under its lock, before this
// process uses it (the processes that use it already keep it): the marks
// rebuilt, every name ended, an object of no known kind freed, a holder of no
// such object or process or of no known state dropped.
bool RepairDirectory(TableHeader* header) {
  auto& t = *reinterpret_cast<DirectoryTable*>(header);
  const TableMarks marks = RebuildMarks(t);
  for (uint32_t i = 0; i < marks.objects; ++i) {
    ObjectEntry& e = t.objects[i];
    e.name[kNameBytes - 1] = '\0';  // a name ends within its entry
    if (e.kind <= static_cast<uint8_t>(Kind::Section)) continue;
    e.kind = static_cast<uint8_t>(Kind::Free);
    e.named = 0;
    e.name[0] = '\0';
    e.seq.fetch_add(1);
    FutexWakeAll(&e.seq);
  }
  for (uint32_t i = 0; i < marks.holders; ++i) {
    HolderEntry& h = t.holders[i];
    if (h.used == kHolderNeverUsed) continue;
    if (h.used != kHolderHeld || h.object >= marks.objects || h.process >= kMaxProcesses) h.used = kHolderFreed;
  }
  return true;
}

ObjectIdentity IdentityOf(const ObjectEntry& e) {
  ObjectIdentity id;
  id.size = e.size;
  id.generation = e.generation;
  id.nameHash = e.named ? HashName(std::string_view(e.name, strnlen(e.name, kNameBytes))) : 0;
  id.maximum = e.maximum;
  id.kind = e.kind;
  id.named = e.named != 0;
  id.manualReset = e.manualReset != 0;
  return id;
}

}  // namespace

uint32_t HashName(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

ObjectError ParseObjectName(std::string_view full, bool* global, std::string_view* bare) {
  if (full.size() > kMaxObjectName) return ObjectError::NameTooLong;
  *global = false;
  *bare = full;
  if (StartsWithNoCase(full, "global\\")) {
    *global = true;
    *bare = full.substr(7);
  } else if (StartsWithNoCase(full, "local\\")) {
    *bare = full.substr(6);
  }
  if (full.empty()) return ObjectError::None;  // unnamed
  if (bare->empty() || bare->find('\\') != std::string_view::npos ||
      bare->find('\0') != std::string_view::npos)
    return ObjectError::InvalidName;
  return ObjectError::None;
}

Directory* Directory::For(bool global, ObjectError* error) {
  static std::mutex guard;
  static Directory* directories[2] = {nullptr, nullptr};  // never destroyed: handles outlive statics
  std::lock_guard<std::mutex> lock(guard);
  Directory*& dir = directories[global ? 1 : 0];
  if (!dir) {
    // A machine folder that another user owns is theirs to empty and refill: not used.
    if (global && !runtime::CheckGlobalFolder()) {
      *error = ObjectError::SystemError;
      return nullptr;
    }
    auto folder = global ? runtime::GlobalFolder() : runtime::SessionFolder();
    // The machine's table is open to the runtime folder's group only.
    auto* table = reinterpret_cast<DirectoryTable*>(MapTable(
        folder / "objects", sizeof(DirectoryTable), kDirectoryMagic, kDirectoryVersion,
        global ? 0660 : 0600, RepairDirectory));
    if (!table) {
      *error = ObjectError::SystemError;
      return nullptr;
    }
    dir = new Directory(table, folder, global);
  }
  return dir;
}

Directory::Directory(DirectoryTable* table, std::filesystem::path folder, bool global)
    : table_(table), folder_(std::move(folder)), global_(global) {}

std::filesystem::path Directory::SectionFile(uint32_t slot) {
  return folder_ / ("section-" + std::to_string(slot) + "-" +
                    std::to_string(table_->objects[slot].generation));
}

uint32_t Directory::CurrentProcessLocked() {
  ProcessIdentity me = CurrentProcess();
  uint32_t freeSlot = kNone;
  for (uint32_t i = 0; i < kMaxProcesses; ++i) {
    ProcessEntry& p = table_->processes[i];
    if (p.used && p.pid == me.pid && p.start == me.start) return i;
    if (!p.used && freeSlot == kNone) freeSlot = i;
  }
  if (freeSlot != kNone) table_->processes[freeSlot] = ProcessEntry{me.pid, 1, me.start};
  return freeSlot;
}

bool Directory::HeldLocked(uint32_t slot, const TableMarks& marks) const {
  for (uint32_t i = 0; i < marks.holders; ++i) {
    const HolderEntry& h = table_->holders[i];
    if (h.used == kHolderHeld && h.object == slot) return true;
  }
  return false;
}

void Directory::FreeLocked(uint32_t slot) {
  ObjectEntry& e = table_->objects[slot];
  if (e.kind == static_cast<uint8_t>(Kind::Section)) unlink(SectionFile(slot).c_str());
  e.kind = static_cast<uint8_t>(Kind::Free);
  e.named = 0;
  e.name[0] = '\0';
  e.seq.fetch_add(1);
}

// Drops the handles of processes that ended, frees the mutexes they owned and
// the objects that no other process holds.
void Directory::SweepLocked(const TableMarks& marks) {
  ProcessIdentity me = CurrentProcess();
  std::bitset<kMaxObjects> released;
  bool any = false;
  for (uint32_t p = 0; p < kMaxProcesses; ++p) {
    ProcessEntry& proc = table_->processes[p];
    if (!proc.used || (proc.pid == me.pid && proc.start == me.start)) continue;
    if (ProcessAlive(ProcessIdentity{proc.pid, proc.start})) continue;
    for (uint32_t i = 0; i < marks.objects; ++i) {
      ObjectEntry& e = table_->objects[i];
      if (e.kind == static_cast<uint8_t>(Kind::Mutex) && e.count > 0 && e.ownerPid == proc.pid &&
          e.ownerStart == proc.start)
        MarkAbandoned(e);
    }
    for (uint32_t i = 0; i < marks.holders; ++i) {
      HolderEntry& h = table_->holders[i];
      if (h.used != kHolderHeld || h.process != p) continue;
      h.used = kHolderFreed;
      if (h.object >= marks.objects) continue;
      released.set(h.object);
      any = true;
    }
    proc = ProcessEntry{};
  }
  if (!any) return;
  for (uint32_t i = 0; i < marks.holders; ++i) {
    const HolderEntry& h = table_->holders[i];
    if (h.used == kHolderHeld && h.object < kMaxObjects) released.reset(h.object);
  }
  for (uint32_t i = 0; i < marks.objects; ++i)
    if (released[i]) FreeLocked(i);
}

bool Directory::AddHolderLocked(uint32_t slot, uint32_t process, TableMarks& marks) {
  HolderEntry* freeHolder = nullptr;
  for (uint32_t i = 0; i < marks.holders; ++i) {
    HolderEntry& h = table_->holders[i];
    if (h.used == kHolderHeld && h.object == slot && h.process == process) {
      ++h.count;
      return true;
    }
    if (h.used != kHolderHeld && !freeHolder) freeHolder = &h;
  }
  if (!freeHolder) {
    if (marks.holders == kMaxHolders) return false;
    freeHolder = &table_->holders[marks.holders++];
    table_->holdersUsed = marks.holders;
  }
  *freeHolder = HolderEntry{slot, process, 1, kHolderHeld};
  return true;
}

bool Directory::Matches(uint32_t slot, const ObjectIdentity& identity) const {
  const ObjectEntry& e = table_->objects[slot];
  if (e.generation != identity.generation || e.kind != identity.kind || (e.named != 0) != identity.named ||
      (e.manualReset != 0) != identity.manualReset || e.maximum != identity.maximum || e.size != identity.size)
    return false;
  // A renamed object is another object: its name no longer leads to it.
  return !identity.named || (e.nameHash == identity.nameHash &&
                             HashName(std::string_view(e.name, strnlen(e.name, kNameBytes))) == identity.nameHash);
}

ObjectError Directory::CreateOrOpen(std::string_view bare, const CreateRequest& request,
                                    uint32_t* slot, bool* existed, ObjectIdentity* identity) {
  TableLock lock(Table());
  if (!lock.Held()) return ObjectError::TableBusy;
  TableMarks marks = RebuildMarks(*table_);
  SweepLocked(marks);
  uint32_t process = CurrentProcessLocked();
  if (process == kNone) return ObjectError::TableFull;
  uint32_t hash = HashName(bare);
  uint32_t freeSlot = kNone;
  for (uint32_t i = 0; i < marks.objects; ++i) {
    ObjectEntry& e = table_->objects[i];
    if (e.kind == static_cast<uint8_t>(Kind::Free)) {
      if (freeSlot == kNone) freeSlot = i;
      continue;
    }
    if (bare.empty() || !e.named || e.nameHash != hash ||
        bare != std::string_view(e.name, strnlen(e.name, kNameBytes)))
      continue;
    if (e.kind != static_cast<uint8_t>(request.kind)) return ObjectError::WrongKind;
    if (!AddHolderLocked(i, process, marks)) return ObjectError::TableFull;
    *slot = i;
    *existed = true;
    *identity = IdentityOf(e);
    return ObjectError::None;
  }
  if (!request.create) return ObjectError::NotFound;
  if (freeSlot == kNone) {
    if (marks.objects == kMaxObjects) return ObjectError::TableFull;
    freeSlot = marks.objects++;
    table_->objectsUsed = marks.objects;
  }

  ObjectEntry& e = table_->objects[freeSlot];
  uint32_t seq = e.seq.load();
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.seq.store(seq + 1);
  e.generation = NextGeneration(*table_);
  e.kind = static_cast<uint8_t>(request.kind);
  e.named = !bare.empty();
  e.nameHash = hash;
  std::memcpy(e.name, bare.data(), bare.size());
  e.manualReset = request.manualReset;
  e.count = request.count;
  e.maximum = request.maximum;
  if (request.kind == Kind::Mutex && request.initialOwner) {
    ProcessIdentity me = CurrentProcess();
    e.count = 1;
    e.ownerPid = me.pid;
    e.ownerStart = me.start;
    e.ownerTid = CurrentThreadId();
  }
  if (request.kind == Kind::Section) {
    // A fresh file reads as zeros: the creator's memory is zeroed before the
    // entry is visible to anyone else.
    e.size = request.size;
    auto file = SectionFile(freeSlot);
    unlink(file.c_str());
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, global_ ? 0660 : 0600);
    if (fd >= 0 && global_) fchmod(fd, 0660);
    bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(request.size)) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      unlink(file.c_str());
      e.kind = static_cast<uint8_t>(Kind::Free);
      return ObjectError::SystemError;
    }
  }
  if (!AddHolderLocked(freeSlot, process, marks)) {
    FreeLocked(freeSlot);
    return ObjectError::TableFull;
  }
  *slot = freeSlot;
  *existed = false;
  *identity = IdentityOf(e);
  return ObjectError::None;
}

bool Directory::AddHandle(uint32_t slot, const ObjectIdentity& identity) {
  TableLock lock(Table());
  if (!lock.Held() || !Matches(slot, identity)) return false;
  TableMarks marks = RebuildMarks(*table_);
  uint32_t process = CurrentProcessLocked();
  return process != kNone && AddHolderLocked(slot, process, marks);
}

// Without the lock the handle stays counted until the process ends.
void Directory::ReleaseHandle(uint32_t slot, const ObjectIdentity& identity) {
  TableLock lock(Table());
  if (!lock.Held()) return;
  // An entry that now holds another generation is another object (or was
  // damaged): this process's holder, if any is left, may be the other
  // object's, so the handle is dropped without touching it.
  const TableMarks marks = RebuildMarks(*table_);
  if (table_->objects[slot].generation != identity.generation) {
    SweepLocked(marks);
    return;
  }
  ProcessIdentity me = CurrentProcess();
  for (uint32_t p = 0; p < kMaxProcesses; ++p) {
    ProcessEntry& proc = table_->processes[p];
    if (!proc.used || proc.pid != me.pid || proc.start != me.start) continue;
    for (uint32_t i = 0; i < marks.holders; ++i) {
      HolderEntry& h = table_->holders[i];
      if (h.used != kHolderHeld || h.object != slot || h.process != p) continue;
      if (--h.count > 0) break;
      h.used = kHolderFreed;
      if (!HeldLocked(slot, marks)) FreeLocked(slot);
      break;
    }
    break;
  }
  SweepLocked(marks);
}

void Directory::AbandonIfOwner(uint32_t slot, const ProcessIdentity& owner, int32_t tid) {
  TableLock lock(Table());
  if (!lock.Held()) return;
  ObjectEntry& e = table_->objects[slot];
  if (e.kind != static_cast<uint8_t>(Kind::Mutex) || e.count == 0 || e.ownerPid != owner.pid ||
      e.ownerStart != owner.start || e.ownerTid != tid)
    return;
  MarkAbandoned(e);
}

}  // namespace plat::ipc
