// The machine's object table as a process of the runtime folder's group finds
// it in its file: what tests write into it to play a member that damages it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vutil::testing {

namespace layout {
constexpr off_t kMagic = 0, kVersion = 4, kSize = 8, kLock = 16;
constexpr off_t kProcesses = 128;                  // 256 of {pid, used, start}
constexpr off_t kHolders = kProcesses + 16 * 256;  // 16,384 of {object, process, count, used}
constexpr off_t kObjects = kHolders + 16 * 16384;  // 8,192 of 328 bytes
constexpr uint32_t kMaxObjects = 8192, kMaxHolders = 16384, kMaxProcesses = 256;
constexpr off_t kObjectBytes = 328;
constexpr off_t kGeneration = 8, kKind = 16, kName = 64;
constexpr uint32_t kHolderFreed = 2;
}  // namespace layout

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
      if (pread(fd_, &kind, 1, entry(slot) + layout::kKind) == 1 && kind >= 1 && kind <= 4) used.push_back(slot);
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
      if (load(layout::kHolders + 16 * off_t(i) + 12) == 1) used.push_back({layout::kHolders + 16 * off_t(i), 16});
    for (uint32_t i = 0; i < layout::kMaxProcesses; ++i)
      if (load(layout::kProcesses + 16 * off_t(i) + 4) != 0) used.push_back({layout::kProcesses + 16 * off_t(i), 16});
    return used;
  }
  // The slot of the object in use named `name` ("Global\" left off), or -1.
  int64_t object(const std::string& name) const {
    for (const uint32_t slot : usedObjects()) {
      char stored[264] = {};
      if (pread(fd_, stored, sizeof stored - 1, entry(slot) + layout::kName) > 0 && name == stored) return slot;
    }
    return -1;
  }

 private:
  int fd_;
};

}  // namespace vutil::testing
