/*
 * Keeps the session's windows in one shared table file, with one fixed slot per possible window.
 * Get maps the file once per process, and every other method takes the table's lock for its whole
 * body; each one returns 0, false or an empty list when the lock is not taken in time. A handle
 * names a slot by its low bits and that slot's generation above them. EntryLocked turns a handle
 * back into its entry, LiveEntryLocked and SweepLocked free the entries of processes that have
 * ended, and Add refills a freed slot under a new generation.
 */
#include "ipc_window_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ipc_queue.h"
#include "plat/runtime.h"

namespace plat::ipc {

// The mapped layout: the shared header, then reserved words, then one entry per slot; its size is
// what MapTable maps.
struct WindowTable::File {
  TableHeader header;
  uint32_t reserved[16];
  WindowEntry entries[kMaxWindows];
};

namespace {

constexpr uint32_t kWindowMagic = 0x444E4957;  // "WIND"
constexpr uint32_t kFirstGeneration = 16;      // keeps handles above 0xFFFF (the broadcast handle)
// Generations stay below 2^19, so generation << 12 | slot stays below 2^31 and a handle stays
// positive.
constexpr uint32_t kGenerationLimit = 1u << (31 - kWindowSlotBits);

// Cuts `text` to capacity - 1 bytes and always ends it with a terminator; capacity must be at
// least 1.
void CopyText(char* to, size_t capacity, std::string_view text) {
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

WindowInfo InfoOf(const WindowEntry& e) {
  WindowInfo info;
  info.handle = e.handle;
  info.process = ProcessIdentity{e.pid, e.start};
  info.tid = e.tid;
  info.parent = e.parent;
  info.topLevel = e.topLevel;
  info.visible = e.visible;
  // strnlen keeps the copy inside the field even when the file's bytes hold no terminator.
  info.className.assign(e.className, strnlen(e.className, sizeof e.className));
  info.title.assign(e.title, strnlen(e.title, sizeof e.title));
  return info;
}

}  // namespace

// A failed mapping leaves `table` null, so a later call tries again.
WindowTable* WindowTable::Get() {
  static std::mutex guard;
  static WindowTable* table = nullptr;  // never destroyed
  std::lock_guard<std::mutex> lock(guard);
  if (!table) {
    auto* file = reinterpret_cast<File*>(MapTable(runtime::SessionFolder() / "windows", sizeof(File),
                                                  kWindowMagic, 1, 0600));
    if (file) table = new WindowTable(file);
  }
  return table;
}

WindowEntry* WindowTable::EntryLocked(uint32_t handle) {
  // A stale handle for a reused slot carries an older generation, so the full handle comparison
  // rejects it; handle 0 never matches.
  WindowEntry& e = file_->entries[handle & (kMaxWindows - 1)];
  return handle != 0 && e.handle == handle ? &e : nullptr;
}

// The entry when its owning process still runs; an ended owner's entry is freed.
WindowEntry* WindowTable::LiveEntryLocked(uint32_t handle) {
  WindowEntry* e = EntryLocked(handle);
  if (!e) return nullptr;
  ProcessIdentity owner{e->pid, e->start};
  ProcessIdentity me = CurrentProcess();
  // The caller's own entries are kept without asking whether the process is alive.
  if ((owner.pid == me.pid && owner.start == me.start) || ProcessAlive(owner)) return e;
  e->handle = 0;
  return nullptr;
}

void WindowTable::SweepLocked() {
  // Whether a process is alive is asked once per pid, not once per entry.
  std::unordered_map<int32_t, bool> alive;
  for (WindowEntry& e : file_->entries) {
    if (!e.handle) continue;
    auto it = alive.find(e.pid);
    if (it == alive.end()) it = alive.emplace(e.pid, ProcessAlive(ProcessIdentity{e.pid, e.start})).first;
    if (!it->second) e.handle = 0;
  }
  SweepQueueFiles();
}

uint32_t WindowTable::Add(const WindowInfo& info) {
  TableLock lock(&file_->header);
  if (!lock.Held()) return 0;
  SweepLocked();
  for (uint32_t slot = 0; slot < kMaxWindows; ++slot) {
    WindowEntry& e = file_->entries[slot];
    if (e.handle) continue;
    // For example, a zero-filled slot 5 gets generation 1, which is raised to 16, and so handle 16
    // << 12 | 5 = 65541.
    uint32_t generation = e.generation + 1;
    if (generation < kFirstGeneration || generation >= kGenerationLimit) generation = kFirstGeneration;
    std::memset(&e, 0, sizeof e);
    e.generation = generation;
    e.pid = info.process.pid;
    e.start = info.process.start;
    e.tid = info.tid;
    e.parent = info.parent;
    e.topLevel = info.topLevel;
    e.visible = info.visible;
    CopyText(e.className, sizeof e.className, info.className);
    CopyText(e.title, sizeof e.title, info.title);
    // The slot counts as used only from here on; an entry with a nonzero handle is always fully
    // filled.
    e.handle = (generation << kWindowSlotBits) | slot;
    return e.handle;
  }
  return 0;
}

bool WindowTable::Find(uint32_t handle, WindowInfo* info) {
  TableLock lock(&file_->header);
  WindowEntry* e = lock.Held() ? LiveEntryLocked(handle) : nullptr;
  if (e && info) *info = InfoOf(*e);
  return e != nullptr;
}

// Does not sweep or check liveness, so it can return an ended owner.
bool WindowTable::Owner(uint32_t handle, ProcessIdentity* process, int32_t* tid) {
  TableLock lock(&file_->header);
  WindowEntry* e = lock.Held() ? EntryLocked(handle) : nullptr;
  if (!e) return false;
  *process = ProcessIdentity{e->pid, e->start};
  *tid = e->tid;
  return true;
}

bool WindowTable::Remove(uint32_t handle) {
  TableLock lock(&file_->header);
  WindowEntry* e = lock.Held() ? EntryLocked(handle) : nullptr;
  if (e) e->handle = 0;
  return e != nullptr;
}

bool WindowTable::SetVisible(uint32_t handle, bool visible) {
  TableLock lock(&file_->header);
  WindowEntry* e = lock.Held() ? LiveEntryLocked(handle) : nullptr;
  if (e) e->visible = visible;
  return e != nullptr;
}

bool WindowTable::SetTitle(uint32_t handle, std::string_view title) {
  TableLock lock(&file_->header);
  WindowEntry* e = lock.Held() ? LiveEntryLocked(handle) : nullptr;
  if (e) CopyText(e->title, sizeof e->title, title);
  return e != nullptr;
}

std::vector<WindowInfo> WindowTable::All() {
  TableLock lock(&file_->header);
  std::vector<WindowInfo> windows;
  if (!lock.Held()) return windows;
  SweepLocked();
  for (const WindowEntry& e : file_->entries)
    if (e.handle) windows.push_back(InfoOf(e));
  return windows;
}

bool WindowTable::WithLock(const std::function<bool()>& body) {
  TableLock lock(&file_->header);
  return lock.Held() && body();
}

// The current process is read before the lock is taken, so the lock is not held for that call.
std::vector<uint32_t> WindowTable::OfThread(int32_t tid) {
  ProcessIdentity me = CurrentProcess();
  TableLock lock(&file_->header);
  std::vector<uint32_t> handles;
  if (!lock.Held()) return handles;
  for (const WindowEntry& e : file_->entries)
    if (e.handle && e.pid == me.pid && e.start == me.start && e.tid == tid) handles.push_back(e.handle);
  return handles;
}

}  // namespace plat::ipc
