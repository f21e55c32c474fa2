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
// The machine root holds global/, the "Global\" objects: one set per machine,
// open to the users of the folder's group (folder mode 1770, files 0660; a
// machine root with the set-group-ID bit gives its group to all of them). It is
// the runtime root when either variable is set, else kMachineFolder when that
// folder exists (the system service's runtime folder, so that its clients meet
// it without configuration), else the runtime root.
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
PLAT_EXPORT std::filesystem::path GlobalFolder();   // created on first use
PLAT_EXPORT std::filesystem::path SessionFolder();  // created on first use

// Whether the machine's namespace may be used: global/ (and global/locks/ when
// it exists) must be a folder, not a link, owned by root, by this process's
// user or by the owner of the machine root. The owner of the folder may remove
// or replace every file in it, so a folder that another user made is never
// used. When it may not, `why` (when given) says which folder and whose it is.
PLAT_EXPORT bool CheckGlobalFolder(std::string* why = nullptr);

}  // namespace plat::runtime
