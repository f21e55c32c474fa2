// The table of reading windows shared by every process that uses the SDK: a
// named mapping of 1,032 bytes {i32 count, 128 window handles} with two
// events beside it. A window that starts a background read enters it and the
// other windows are told by a posted message that the reads were claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "plat/window.h"

namespace hollis {

inline constexpr char kSharedTableName[] = "biosdk_shared_notify";
inline constexpr int kSharedTableBytes = 1032;
inline constexpr int kSharedSlots = 128;

// Messages posted to caller windows.
inline constexpr uint32_t WM_BIOSDK_READDONE = 1035;
inline constexpr uint32_t WM_BIOSDK_FINGERDETECTED = 1036;
inline constexpr uint32_t WM_BIOSDK_TIMEOUT = 1037;
inline constexpr uint32_t WM_BIOSDK_READCLAIMED = 1038;

struct SharedTable {
  int32_t count;
  uint32_t windows[kSharedSlots];
};
static_assert(sizeof(SharedTable) == 516 && offsetof(SharedTable, windows) == 4);  // the rest of the mapping is unused

class CSdkSharedData {
 public:
  enum State { kNotOpened = 0, kOpen = 1, kFailed = 2 };
  CSdkSharedData() = default;
  virtual ~CSdkSharedData();

  // 0 failure (or opened or failed before), 1 created new, 2 opened an existing table.
  int Open(int size, const std::string& name);
  SharedTable* View() const;

 private:
  void CloseAll();
  State state_ = kNotOpened;
  bool opening_ = false;
  std::string name_;
  int size_ = 0;
  plat::SharedMemory mapping_;
  void* view_ = nullptr;
  plat::Event readReady_, writeReady_;
};

}  // namespace hollis
