// Tables that the processes of one namespace share through a mapped file, each
// guarded by a lock word in its header (see ipc_table_lock.h). Every process
// that may use a table may also write any byte of its file or cut the file
// short: nothing in a table is an address, and the mapping survives a cut (see
// ipc_file_mapping.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "ipc_table_lock.h"

namespace plat::ipc {

// The first 64 bytes of every shared table file.
struct TableHeader {
  std::atomic<uint32_t> magic;  // set last, once the table is initialised
  uint32_t version;
  uint64_t size;                // bytes of the whole file
  std::atomic<uint32_t> lock;   // the table's lock word
  uint8_t reserved[44];
};
static_assert(sizeof(TableHeader) == 64);
static_assert(offsetof(TableHeader, lock) == 16);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Makes the body of a mapped table of this build sound where it is (its counts
// and indices within the table); called with the table's own lock held, before
// the opener uses the table. False when the table cannot be used.
using TableRepair = bool (*)(TableHeader* table);

// Maps `file` (created with `mode` when missing, zero-filled) and returns the
// mapping, or nullptr. `size` is the whole file, header included. Every
// process keeps one table: a table that processes map is repaired where it
// lies, never replaced: a file cut shorter than `size` is grown back, a header
// whose magic, version or size was written is written back, and `repair` makes
// the body sound, under the table's lock. A file of another layout that no
// process maps (a table left by another build) is replaced by a fresh table.
// A name in the folder that is not a plain file (a symbolic link, a folder, a
// pipe) is never opened as the table, and a file of several links is used
// only when it holds a table of this build (else it is replaced, or, in use,
// refused): nullptr. nullptr
// also comes when no fresh file can be made or another process keeps the
// file or the table locked beyond kTableLockWaitMs.
TableHeader* MapTable(const std::filesystem::path& file, size_t size, uint32_t magic,
                      uint32_t version, unsigned mode, TableRepair repair = nullptr);
// Unmaps a table that MapTable mapped.
void UnmapTable(TableHeader* table, size_t size);

// Opens the plain file `name` in the folder `folder` (a descriptor, or
// AT_FDCWD with a path) for reading and writing: nothing that names something
// else (a symbolic link, a folder, a pipe, and without `links` a file of
// several links) is opened. With `create` a fresh file of `mode` is made,
// never an existing name reused. -1 when it cannot (errno ESTALE: the file was
// removed meanwhile).
int OpenPlainFile(int folder, const char* name, bool create, unsigned mode, bool links = false);

// Creates `folder` (and its parents) with `mode` and gives an existing folder of
// this user `mode`; a set-group-ID bit that the folder inherited from its parent
// is kept. False when it cannot.
bool EnsureFolder(const std::filesystem::path& folder, unsigned mode);

}  // namespace plat::ipc
