// The two folders of the machine's namespace ("Global\" objects and locks)
// under the machine root M:
//
//   M/global/  the names, state files and private locks that the trusted
//              users make: root and the owner of M (the service's user). Its
//              group reads it and may write the state files it is given
//              (mode 0660), but only a trusted user makes, removes or renames
//              an entry (folder mode 2750). Every process looks here first.
//   M/group/   the names and group locks that the other users of M's group
//              make (mode 3770: sticky, the group writes). A trusted process
//              never creates an object here, and nothing here decides
//              whether a trusted process (the service) serves: its owner, a
//              trusted user where one made it, sweeps what nobody holds.
//
// Nothing a member can make stands in M/global; a folder at either name that
// is not what it should be is moved into M/group (by a trusted process) and
// swept there. Looking an object up never makes a folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <string>

namespace plat::ipc {

// The owner of the machine root, made (by its first user) when `make`;
// (uid_t)-1 when it does not exist.
uid_t MachineOwner(bool make = false);
// Root and the owner of the machine root.
bool TrustedUser(uid_t uid);
inline bool CallerTrusted() { return TrustedUser(::geteuid()); }

// A descriptor of M/global, never closed (the folder stays for the process's
// life): -1 when it does not exist or is not the trusted users' folder. With
// `make`, a trusted caller makes it (and M) when missing, and moves aside
// whatever else stands at its name; `why` says what failed.
int TrustedFolder(bool make, std::string* why = nullptr);
// A descriptor of M/group, never closed; -1 when there is none. With `make`
// the caller makes it when missing (a member only where M lets it), and a
// trusted caller makes it anew when someone else's stands there. A member
// whose folder was replaced gets the new one on its next call.
int GroupFolder(bool make, std::string* why = nullptr);

// The machine root when users other than its owner may write it; else -1.
int WritableMachineRoot();

// One step of the sweep of the machine's folders (machine_sweep.cpp), for a
// trusted process: looks at up to about `budget` entries, resuming where the
// last step stopped; true when the step ended a whole pass.
bool SweepMachineStep(size_t budget);

// Moves the entry `name` of the folder `from` into M/group under a name no
// object has ("x.<random>"), where the sweep empties it; false when it cannot.
bool Quarantine(int from, const char* name);

// Retries `step` while it fails for want of room (ENOSPC, EDQUOT) on the
// runtime file system, which the service's sweep frees once the processes that
// filled it have ended, for at most kRoomWaitMs; returns its last result.
inline constexpr int kRoomWaitMs = 20000;
void PauseForRoom();  // a few milliseconds
template <class Step>
auto WithRoom(Step&& step) -> decltype(step()) {
  for (int waited = 0;; waited += 5) {
    auto result = step();
    if (result >= 0 || (errno != ENOSPC && errno != EDQUOT) || waited >= kRoomWaitMs) return result;
    PauseForRoom();
  }
}

}  // namespace plat::ipc
