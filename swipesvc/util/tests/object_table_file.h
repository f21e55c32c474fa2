// The machine's object table as a process of the runtime folder's group finds
// it in its file: what tests write into it to play a member that damages it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "object_table_layout.h"

namespace vutil::testing {

namespace layout = plat::testing::table_layout;

// The object table's file, opened for writing by a member.
class TableFile {
 public:
  explicit TableFile(const std::filesystem::path& global)
      : fd_(open((global / "objects").c_str(), O_RDWR | O_CLOEXEC)) {}
  ~TableFile() {
    if (fd_ >= 0) close(fd_);
  }
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint32_t load(off_t at) const {
    uint32_t value = 0;
    return pread(fd_, &value, 4, at) == 4 ? value : 0;
  }
  bool store(off_t at, uint32_t value) const { return pwrite(fd_, &value, 4, at) == 4; }
  static off_t entry(uint32_t slot) { return layout::kObjects + slot * layout::kObjectBytes; }

  // The slots of the objects in use.
  std::vector<uint32_t> usedObjects() const {
    std::vector<uint32_t> used;
    for (uint32_t slot = 0; slot < layout::kMaxObjects; ++slot) {
      uint8_t kind = 0;
      if (pread(fd_, &kind, 1, entry(slot) + layout::kKind) == 1 && kind >= layout::kFirstKind && kind <= layout::kLastKind) used.push_back(slot);
    }
    return used;
  }
  // Where the entries in use lie (objects, holders and processes) and their lengths.
  struct Entry {
    off_t at, bytes;
  };
  std::vector<Entry> usedEntries() const {
    std::vector<Entry> used;
    for (const uint32_t slot : usedObjects()) used.push_back({entry(slot), layout::kObjectBytes});
    for (uint32_t i = 0; i < layout::kMaxHolders; ++i)
      if (const off_t at = layout::kHolders + layout::kHolderBytes * i; load(at + layout::kHolderUsed) == layout::kHolderHeld)
        used.push_back({at, layout::kHolderBytes});
    for (uint32_t i = 0; i < layout::kMaxProcesses; ++i)
      if (const off_t at = layout::kProcesses + layout::kProcessBytes * i; load(at + layout::kProcessUsed) != 0)
        used.push_back({at, layout::kProcessBytes});
    return used;
  }
  // The slot of the object in use named `name` ("Global\" left off), or -1.
  int64_t object(const std::string& name) const {
    for (const uint32_t slot : usedObjects()) {
      char stored[layout::kObjectBytes - layout::kName] = {};
      if (pread(fd_, stored, sizeof stored - 1, entry(slot) + layout::kName) > 0 && name == stored) return slot;
    }
    return -1;
  }

 private:
  int fd_;
};

}  // namespace vutil::testing
