// Folders of the cross-process objects (kernel objects, mappings, atoms, windows).
//
// The runtime root is $FPSUITE_RUNTIME when set, else <settings root>/runtime
// (the settings root: $FPSUITE_ROOT, else $XDG_DATA_HOME/fpsuite, else
// ~/.local/share/fpsuite). Under it:
//   global/             "Global\" objects: one per machine, open to every user
//                       (folder mode 1777, files 0666);
//   session-<uid>/      "Local\" and unprefixed objects, atoms, registered
//                       messages, windows and message queues of one user
//                       (folder and files private to the user).
// Processes meet only when they share the runtime root, so a test that sets its
// own root never sees another run's objects or the user's real ones. A process
// reads the root when it first uses a cross-process object and keeps it.
#pragma once

#include <filesystem>

#include "plat/export.h"

namespace plat::runtime {

PLAT_EXPORT std::filesystem::path Root();
PLAT_EXPORT std::filesystem::path GlobalFolder();   // created on first use
PLAT_EXPORT std::filesystem::path SessionFolder();  // created on first use

}  // namespace plat::runtime
