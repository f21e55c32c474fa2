// Folders of the cross-process objects (kernel objects, mappings, atoms, windows).
//
// The runtime root is $FPSUITE_RUNTIME when set, else <settings root>/runtime
// (the settings root: $FPSUITE_ROOT, else $XDG_DATA_HOME/fpsuite, else
// ~/.local/share/fpsuite). Under it:
//   session-<uid>/      "Local\" and unprefixed objects, atoms, registered
//                       messages, windows and message queues of one user
//                       (folder and files private to the user; when another
//                       user made that folder first, it is the one under the
//                       user's own settings root).
// The machine root holds the "Global\" objects: one set per machine, open to
// the users of the root's group. It is the runtime root when either variable
// is set, else kMachineFolder when that folder exists (the system service's
// runtime folder, so that its clients meet it without configuration), else
// the runtime root. Its owner and root are the machine's trusted users (the
// service runs as its owner): their objects and private locks lie in global/,
// which only they write (mode 2750, state files 0660 for the group); the other
// users' objects and every group lock lie in group/ (mode 3770, sticky), which
// nothing a trusted program depends on. Every process looks in global/ first.
// Processes meet only when they share the root, so a test that sets its own
// root never sees another run's objects or the user's real ones. A process
// reads the roots when it first uses a cross-process object and keeps them.
#pragma once

#include <filesystem>
#include <string>

#include "plat/export.h"

namespace plat::runtime {

inline constexpr const char* kMachineFolder = "/run/fpsuite";

PLAT_EXPORT std::filesystem::path Root();
PLAT_EXPORT std::filesystem::path MachineRoot();
PLAT_EXPORT std::filesystem::path GlobalFolder();   // the trusted users'; made by their first object
PLAT_EXPORT std::filesystem::path GroupFolder();    // the group's; made by the first object there
PLAT_EXPORT std::filesystem::path SessionFolder();  // created on first use

// Whether this process's user is trusted with the machine's namespace (root or
// the machine root's owner): only they make names in global/ and hold the
// machine's private locks, so only they run its services. When not, `why`
// (when given) says whose the machine root is.
PLAT_EXPORT bool TrustedWithMachine(std::string* why = nullptr);

}  // namespace plat::runtime
