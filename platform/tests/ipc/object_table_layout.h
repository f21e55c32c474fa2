// The byte layout of the machine's object table file (global/objects), for
// tests of other modules that write the file as a member of the runtime
// folder's group may. Pinned against the table's own structs in
// written_table.h, so a change of the layout fails the platform's build of its
// tests instead of leaving these offsets to write the wrong bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace plat::testing::table_layout {

constexpr off_t kMagic = 0, kVersion = 4, kSize = 8, kLock = 16;
constexpr uint32_t kMaxObjects = 8192, kMaxHolders = 16384, kMaxProcesses = 256;
constexpr off_t kProcessBytes = 16, kHolderBytes = 16, kObjectBytes = 328;
constexpr off_t kProcesses = 128;                                   // {pid, used, start}
constexpr off_t kHolders = kProcesses + kProcessBytes * kMaxProcesses;  // {object, process, count, used}
constexpr off_t kObjects = kHolders + kHolderBytes * kMaxHolders;
// Fields inside an entry.
constexpr off_t kProcessUsed = 4, kHolderUsed = 12;
constexpr off_t kGeneration = 8, kKind = 16, kName = 64;
constexpr uint32_t kHolderHeld = 1, kHolderFreed = 2;
constexpr uint8_t kFirstKind = 1, kLastKind = 4;  // Mutex .. Section

}  // namespace plat::testing::table_layout
