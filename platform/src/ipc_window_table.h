// The session's window table: every window of every process of the session, in
// a shared table. Handles are positive 32-bit numbers: the slot in the low 12
// bits and the slot's generation above, so a handle is not reused until its slot
// has been reused 2^19 times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_process.h"
#include "ipc_shared_table.h"

namespace plat::ipc {

inline constexpr uint32_t kMaxWindows = 4096;
inline constexpr uint32_t kWindowSlotBits = 12;
inline constexpr size_t kMaxClassName = 127;
inline constexpr size_t kMaxWindowTitle = 255;

struct WindowEntry {
  uint32_t handle;      // 0: free
  uint32_t generation;
  int32_t pid;
  int32_t tid;
  uint64_t start;       // the owning process's start time
  uint32_t parent;
  uint8_t topLevel;
  uint8_t visible;
  uint8_t reserved[2];
  char className[kMaxClassName + 1];
  char title[kMaxWindowTitle + 1];
};
static_assert(sizeof(WindowEntry) == 416);
static_assert(offsetof(WindowEntry, className) == 32);
static_assert(offsetof(WindowEntry, title) == 160);

struct WindowInfo {
  uint32_t handle = 0;
  ProcessIdentity process;
  int32_t tid = 0;
  uint32_t parent = 0;
  bool topLevel = true;
  bool visible = false;
  std::string className;
  std::string title;
};

class WindowTable {
 public:
  static WindowTable* Get();  // nullptr when the session folder is not usable

  uint32_t Add(const WindowInfo& info);  // 0 when full
  // Find, SetVisible and SetTitle see a window whose process has ended as gone
  // (and drop it from the table).
  bool Find(uint32_t handle, WindowInfo* info);
  // The owner only (no texts copied): the hot path of posting. It does not ask
  // whether the owner lives: delivery checks the process behind the queue.
  bool Owner(uint32_t handle, ProcessIdentity* process, int32_t* tid);
  bool Remove(uint32_t handle);
  bool SetVisible(uint32_t handle, bool visible);
  bool SetTitle(uint32_t handle, std::string_view title);
  // Live windows in slot order (windows of ended processes are dropped first).
  std::vector<WindowInfo> All();
  // Handles of the windows of one thread of this process.
  std::vector<uint32_t> OfThread(int32_t tid);
  // Runs `body` under the table's lock and returns its answer.
  bool WithLock(const std::function<bool()>& body);

 private:
  struct File;
  explicit WindowTable(File* file) : file_(file) {}
  WindowEntry* EntryLocked(uint32_t handle);
  WindowEntry* LiveEntryLocked(uint32_t handle);
  void SweepLocked();
  File* file_;
};

}  // namespace plat::ipc
