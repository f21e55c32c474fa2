// Identities of processes and threads that survive pid reuse: a process is its
// pid plus its start time (clock ticks since boot, from /proc).
#pragma once

#include <cstdint>

namespace plat::ipc {

struct ProcessIdentity {
  int32_t pid = 0;
  uint64_t start = 0;
};

// Start time of a running process; 0 when it does not exist or is a zombie.
uint64_t ProcessStartTime(int32_t pid);
bool ProcessAlive(const ProcessIdentity& process);
// Whether no process of id `pid` runs any more (none exists, or a zombie);
// false when that cannot be told.
bool ProcessGone(int32_t pid);
bool ThreadAlive(int32_t pid, int32_t tid);

ProcessIdentity CurrentProcess();  // follows fork
int32_t CurrentThreadId();

}  // namespace plat::ipc
