#include "ipc_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ipc_futex.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat::ipc {
namespace {

constexpr uint32_t kDirectoryMagic = 0x4A424F46;  // "FOBJ"
constexpr uint32_t kDirectoryVersion = 2;
constexpr uint32_t kNone = UINT32_MAX;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && detail::EqualNoCase(text.substr(0, prefix.size()), prefix);
}

uint32_t HashName(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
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

// Every process of the namespace writes the table: a high-water mark beyond the
// table is rebuilt from the entries below the table's end.
void RepairCounts(DirectoryTable& t) {
  if (t.objectsUsed > kMaxObjects) {
    uint32_t used = kMaxObjects;
    while (used > 0 && t.objects[used - 1].kind == static_cast<uint8_t>(Kind::Free)) --used;
    t.objectsUsed = used;
  }
  if (t.holdersUsed > kMaxHolders) {
    uint32_t used = kMaxHolders;
    while (used > 0 && !t.holders[used - 1].used) --used;
    t.holdersUsed = used;
  }
}

// Makes a table found on disk sound where it lies, under its lock, before this
// process uses it (the processes that use it already keep it): every count and
// index within the table, every name ended, an object of no known kind freed,
// a holder of no such object or process dropped. (What a process killed inside the lock may leave,
// a count off by one, is no damage.)
bool RepairDirectory(TableHeader* header) {
  auto& t = *reinterpret_cast<DirectoryTable*>(header);
  RepairCounts(t);
  for (uint32_t i = 0; i < t.objectsUsed; ++i) {
    ObjectEntry& e = t.objects[i];
    e.name[kNameBytes - 1] = '\0';  // a name ends within its entry
    if (e.kind <= static_cast<uint8_t>(Kind::Section)) continue;
    e.kind = static_cast<uint8_t>(Kind::Free);
    e.named = 0;
    e.name[0] = '\0';
    e.handles = 0;
    e.seq.fetch_add(1);
    FutexWakeAll(&e.seq);
  }
  for (uint32_t i = 0; i < t.holdersUsed; ++i) {
    HolderEntry& h = t.holders[i];
    if (h.used && (h.object >= t.objectsUsed || h.process >= kMaxProcesses)) h.used = 0;
  }
  return true;
}

}  // namespace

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

void Directory::CheckCountsLocked() { RepairCounts(*table_); }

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

void Directory::DropLocked(uint32_t slot, int32_t count) {
  ObjectEntry& e = table_->objects[slot];
  e.handles -= count;
  if (e.handles > 0) return;
  if (e.kind == static_cast<uint8_t>(Kind::Section)) unlink(SectionFile(slot).c_str());
  e.kind = static_cast<uint8_t>(Kind::Free);
  e.named = 0;
  e.name[0] = '\0';
  e.handles = 0;
  e.seq.fetch_add(1);
}

// Drops the handles of processes that ended and frees the mutexes they owned.
void Directory::SweepLocked() {
  ProcessIdentity me = CurrentProcess();
  for (uint32_t p = 0; p < kMaxProcesses; ++p) {
    ProcessEntry& proc = table_->processes[p];
    if (!proc.used || (proc.pid == me.pid && proc.start == me.start)) continue;
    if (ProcessAlive(ProcessIdentity{proc.pid, proc.start})) continue;
    for (uint32_t i = 0; i < table_->objectsUsed; ++i) {
      ObjectEntry& e = table_->objects[i];
      if (e.kind == static_cast<uint8_t>(Kind::Mutex) && e.count > 0 && e.ownerPid == proc.pid &&
          e.ownerStart == proc.start)
        MarkAbandoned(e);
    }
    for (uint32_t i = 0; i < table_->holdersUsed; ++i) {
      HolderEntry& h = table_->holders[i];
      if (!h.used || h.process != p) continue;
      h.used = 0;
      if (h.object < kMaxObjects) DropLocked(h.object, h.count);
    }
    proc = ProcessEntry{};
  }
}

bool Directory::AddHolderLocked(uint32_t slot, uint32_t process) {
  HolderEntry* freeHolder = nullptr;
  for (uint32_t i = 0; i < table_->holdersUsed; ++i) {
    HolderEntry& h = table_->holders[i];
    if (h.used && h.object == slot && h.process == process) {
      ++h.count;
      ++table_->objects[slot].handles;
      return true;
    }
    if (!h.used && !freeHolder) freeHolder = &h;
  }
  if (!freeHolder) {
    if (table_->holdersUsed == kMaxHolders) return false;
    freeHolder = &table_->holders[table_->holdersUsed++];
  }
  *freeHolder = HolderEntry{slot, process, 1, 1};
  ++table_->objects[slot].handles;
  return true;
}

ObjectError Directory::CreateOrOpen(std::string_view bare, const CreateRequest& request,
                                    uint32_t* slot, bool* existed) {
  TableLock lock(Table());
  if (!lock.Held()) return ObjectError::TableBusy;
  CheckCountsLocked();
  SweepLocked();
  uint32_t process = CurrentProcessLocked();
  if (process == kNone) return ObjectError::TableFull;
  uint32_t hash = HashName(bare);
  uint32_t freeSlot = kNone;
  for (uint32_t i = 0; i < table_->objectsUsed; ++i) {
    ObjectEntry& e = table_->objects[i];
    if (e.kind == static_cast<uint8_t>(Kind::Free)) {
      if (freeSlot == kNone) freeSlot = i;
      continue;
    }
    if (bare.empty() || !e.named || e.nameHash != hash ||
        bare != std::string_view(e.name, strnlen(e.name, kNameBytes)))
      continue;
    if (e.kind != static_cast<uint8_t>(request.kind)) return ObjectError::WrongKind;
    if (!AddHolderLocked(i, process)) return ObjectError::TableFull;
    *slot = i;
    *existed = true;
    return ObjectError::None;
  }
  if (!request.create) return ObjectError::NotFound;
  if (freeSlot == kNone) {
    if (table_->objectsUsed == kMaxObjects) return ObjectError::TableFull;
    freeSlot = table_->objectsUsed++;
  }

  ObjectEntry& e = table_->objects[freeSlot];
  uint32_t seq = e.seq.load();
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.seq.store(seq + 1);
  e.generation = ++table_->generationCounter;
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
  if (!AddHolderLocked(freeSlot, process)) {
    DropLocked(freeSlot, 0);
    return ObjectError::TableFull;
  }
  *slot = freeSlot;
  *existed = false;
  return ObjectError::None;
}

bool Directory::AddHandle(uint32_t slot) {
  TableLock lock(Table());
  if (!lock.Held()) return false;
  CheckCountsLocked();
  uint32_t process = CurrentProcessLocked();
  return process != kNone && AddHolderLocked(slot, process);
}

// Without the lock the handle stays counted until the process ends.
void Directory::ReleaseHandle(uint32_t slot) {
  TableLock lock(Table());
  if (!lock.Held()) return;
  CheckCountsLocked();
  ProcessIdentity me = CurrentProcess();
  for (uint32_t p = 0; p < kMaxProcesses; ++p) {
    ProcessEntry& proc = table_->processes[p];
    if (!proc.used || proc.pid != me.pid || proc.start != me.start) continue;
    for (uint32_t i = 0; i < table_->holdersUsed; ++i) {
      HolderEntry& h = table_->holders[i];
      if (!h.used || h.object != slot || h.process != p) continue;
      if (--h.count == 0) h.used = 0;
      DropLocked(slot, 1);
      break;
    }
    break;
  }
  SweepLocked();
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
