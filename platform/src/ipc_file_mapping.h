// Shared mappings of files that other processes may cut short (the object
// tables and the data files of mappings, in folders that a group may write).
// Touching a page past the end of a mapped file raises SIGBUS. Every mapping
// made here is registered with a descriptor of its own, and one SIGBUS handler
// for the process grows a registered file back to the mapping's length: the
// access then completes and reads zeros, as if the one who cut the file had
// written zeros, and every process shares the same data again. Where the file
// cannot be grown yet (its file system is full), the access waits and tries
// again: a mapping is never replaced by memory of the process's own, which
// would leave it alone with data no other process sees. Faults outside the
// registered ranges go to the handler that was there before.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plat::ipc {

// Maps `size` bytes of the open file `fd` from `offset` (a multiple of the
// page size), shared and read-write, and registers the mapping; nullptr when
// it cannot be mapped or registered. The caller may close `fd`.
void* MapFile(int fd, size_t size, off_t offset = 0);

// Unmaps and forgets a mapping made by MapFile (any other range is just unmapped).
void UnmapFile(void* at, size_t size);

}  // namespace plat::ipc
