#include "ipc_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr uint32_t kDirectoryVersion = 4;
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

// The high-water mark of `capacity` entries: the slot after the last one ever
// used. The stored mark is believed when a used slot lies below it, and `floor`
// (a mark seen before: marks never go down) when the stored one lies lower or
// is not believed; a mark at which a used slot lies is wrong, and so is every
// mark with `whole`: then the entries are scanned from the end.
template <class Entry>
uint32_t HighWaterMark(const Entry* entries, uint32_t capacity, uint32_t stored, uint32_t floor, bool whole) {
  if (!whole) {
    const bool believed = stored <= capacity && (stored == 0 || EverUsed(entries[stored - 1]));
    const uint32_t mark = std::max(believed ? stored : 0, floor);
    if (mark == capacity || !EverUsed(entries[mark])) return mark;
  }
  uint32_t mark = capacity;
  while (mark > 0 && !EverUsed(entries[mark - 1])) --mark;
  return mark;
}

// Every process of the namespace may write the stored marks, also between two
// reads: a locked step reads them once, rebuilt from the entries, and scans up
// to its own copy.
TableMarks RebuildMarks(DirectoryTable& t, const TableMarks& floor, bool whole) {
  const uint32_t objects = std::atomic_ref<uint32_t>(t.objectsUsed).load(std::memory_order_relaxed);
  const uint32_t holders = std::atomic_ref<uint32_t>(t.holdersUsed).load(std::memory_order_relaxed);
  TableMarks marks{HighWaterMark(t.objects, kMaxObjects, objects, floor.objects, whole),
                   HighWaterMark(t.holders, kMaxHolders, holders, floor.holders, whole)};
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
  const TableMarks marks = RebuildMarks(t, TableMarks{0, 0}, true);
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
    auto path = global ? runtime::GlobalFolder() : runtime::SessionFolder();
    const int folder = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The machine's table is open to the runtime folder's group only.
    auto* table = folder < 0 ? nullptr
                             : reinterpret_cast<DirectoryTable*>(MapTable(
                                   path / "objects", sizeof(DirectoryTable), kDirectoryMagic, kDirectoryVersion,
                                   global ? 0660 : 0600, RepairDirectory));
    if (!table) {
      if (folder >= 0) close(folder);
      *error = ObjectError::SystemError;
      return nullptr;
    }
    dir = new Directory(table, folder, global);
  }
  return dir;
}

Directory::Directory(DirectoryTable* table, int folder, bool global)
    : table_(table), folder_(folder), global_(global) {
  // The marks as the whole table shows them: a process that has just come
  // believes no stored mark that it cannot check against one of its own.
  TableLock lock(Table());
  if (lock.Held()) MarksLocked(true);
}

namespace {
// The data file of a mapping: its slot and generation, so that a file left by
// an earlier object of the slot is never taken for the new one's.
std::string SectionName(uint32_t slot, uint32_t generation) {
  return "section-" + std::to_string(slot) + "-" + std::to_string(generation);
}
}  // namespace

int Directory::OpenSection(uint32_t slot, const ObjectIdentity& identity) const {
  return OpenPlainFile(folder_, SectionName(slot, identity.generation).c_str(), false, 0);
}

TableMarks Directory::MarksLocked(bool whole) {
  seen_ = RebuildMarks(*table_, seen_, whole);
  return seen_;
}

// This process's entry in the table of processes; a process's handles are
// its holders, which name the entry. Another member may write the entry: the
// process then takes it back as long as no other live process stands there
// (else its holders are lost, and its objects may end under its handles,
// which then say so).
uint32_t Directory::CurrentProcessLocked() {
  const ProcessIdentity me = CurrentProcess();
  if (processSlot_ != kNone && registeredAs_.pid == me.pid && registeredAs_.start == me.start) {
    ProcessEntry& p = table_->processes[processSlot_];
    if (p.used && p.pid == me.pid && p.start == me.start) return processSlot_;
    if (!p.used || !ProcessAlive(ProcessIdentity{p.pid, p.start})) {
      p = ProcessEntry{me.pid, 1, me.start};
      return processSlot_;
    }
  }
  uint32_t found = kNone, freeSlot = kNone;
  for (uint32_t i = 0; i < kMaxProcesses && found == kNone; ++i) {
    ProcessEntry& p = table_->processes[i];
    if (p.used && p.pid == me.pid && p.start == me.start) found = i;
    if (!p.used && freeSlot == kNone) freeSlot = i;
  }
  if (found == kNone && freeSlot != kNone) {
    table_->processes[freeSlot] = ProcessEntry{me.pid, 1, me.start};
    found = freeSlot;
  }
  if (found != kNone) {
    processSlot_ = found;
    registeredAs_ = me;
  }
  return found;
}

// A fresh object slot at the mark; kNone when the table is full. A used slot
// found there means the mark was wrong: the marks are found anew.
uint32_t Directory::FreshObjectLocked(TableMarks& marks) {
  if (marks.objects < kMaxObjects && EverUsed(table_->objects[marks.objects])) marks = MarksLocked(true);
  if (marks.objects == kMaxObjects) return kNone;
  const uint32_t slot = marks.objects++;
  table_->objectsUsed = marks.objects;
  seen_.objects = std::max(seen_.objects, marks.objects);
  return slot;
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
  if (e.kind == static_cast<uint8_t>(Kind::Section)) unlinkat(folder_, SectionName(slot, e.generation).c_str(), 0);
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
    // A used holder at the mark means the mark was wrong: the marks are found anew.
    if (marks.holders < kMaxHolders && EverUsed(table_->holders[marks.holders])) {
      marks = MarksLocked(true);
      return AddHolderLocked(slot, process, marks);
    }
    if (marks.holders == kMaxHolders) return false;
    freeHolder = &table_->holders[marks.holders++];
    table_->holdersUsed = marks.holders;
    seen_.holders = std::max(seen_.holders, marks.holders);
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
  TableMarks marks = MarksLocked();
  // This process's entry first: the sweep must not take a written one for a dead process's.
  uint32_t process = CurrentProcessLocked();
  SweepLocked(marks);
  if (process == kNone) process = CurrentProcessLocked();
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
    // A mapping whose data file is gone (its entry was written, or the file
    // removed) can never be mapped: it gives up its name, which is made anew,
    // and its holders find their handles damaged.
    struct stat data{};
    if (e.kind == static_cast<uint8_t>(Kind::Section) &&
        fstatat(folder_, SectionName(i, e.generation).c_str(), &data, AT_SYMLINK_NOFOLLOW) != 0) {
      e.named = 0;
      e.name[0] = '\0';
      e.seq.fetch_add(1);
      continue;
    }
    if (!AddHolderLocked(i, process, marks)) return ObjectError::TableFull;
    *slot = i;
    *existed = true;
    *identity = IdentityOf(e);
    return ObjectError::None;
  }
  if (!request.create) return ObjectError::NotFound;
  if (freeSlot == kNone) freeSlot = FreshObjectLocked(marks);
  if (freeSlot == kNone) return ObjectError::TableFull;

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
    const std::string file = SectionName(freeSlot, e.generation);
    unlinkat(folder_, file.c_str(), 0);
    int fd = OpenPlainFile(folder_, file.c_str(), true, global_ ? 0660 : 0600);
    if (fd >= 0 && global_) fchmod(fd, 0660);
    bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(request.size)) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      if (fd >= 0) unlinkat(folder_, file.c_str(), 0);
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
  TableMarks marks = MarksLocked();
  uint32_t process = CurrentProcessLocked();
  return process != kNone && AddHolderLocked(slot, process, marks);
}

// Without the lock the handle stays counted until the process ends.
void Directory::ReleaseHandle(uint32_t slot, const ObjectIdentity& identity) {
  TableLock lock(Table());
  if (!lock.Held()) return;
  const TableMarks marks = MarksLocked();
  const uint32_t process = CurrentProcessLocked();
  // An entry that now holds another generation is another object (or was
  // damaged): this process's holder, if any is left, may be the other
  // object's, so the handle is dropped without touching it.
  if (process != kNone && table_->objects[slot].generation == identity.generation) {
    for (uint32_t i = 0; i < marks.holders; ++i) {
      HolderEntry& h = table_->holders[i];
      if (h.used != kHolderHeld || h.object != slot || h.process != process) continue;
      if (--h.count > 0) break;
      h.used = kHolderFreed;
      if (!HeldLocked(slot, marks)) FreeLocked(slot);
      break;
    }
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
