// Files that hold a person's biometric data: print images, templates, raw
// sensor data and stores of enrolled persons, written to a name a caller
// gives. Such a file is the user's alone (mode 0600, whatever the umask) and
// always a file of the user's own making: the data never goes through a file,
// a link or anything else that someone else put at the name.
//
// What stands at the name decides:
//  - nothing: a new file is made there, unless something takes the name
//    meanwhile;
//  - a regular file of the user's own (owned by the effective user): it is
//    replaced by a new file in one step (the old file's content is never
//    written over, so another name or an open descriptor of it keeps the old
//    content);
//  - anything else (another user's file, a link, whoever made it, a device, a
//    pipe): it stays as it is and the call fails with EEXIST; a folder fails
//    with EISDIR.
// Errors compare equal to the std::errc of the system's error number; their
// message says when the name holds something that is not the user's.
// The new file is first made under a random name in the same folder and then
// put in place, so the folder must let the user make files: in a sticky
// folder (/tmp) that works, and another user's name there is never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "plat/export.h"

namespace plat {

// Writes `bytes` as the whole content of a new private file at `path`. On
// failure nothing is left behind and whatever stood at the name is as it was.
PLAT_EXPORT std::error_code WritePrivateFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
PLAT_EXPORT std::error_code WritePrivateFile(const std::filesystem::path& path, std::string_view bytes);

// A new, empty private file put at `path` at once, for data written as it
// comes (a log of sensor transfers): its descriptor, open for reading and
// writing (the caller closes it), or -1 with `error` set.
PLAT_EXPORT int CreatePrivateFile(const std::filesystem::path& path, std::error_code& error);

// For a file that a library opens itself and keeps (a database): makes `path`
// a private file of the user's own. A missing file is made empty; a regular
// file of the user's own keeps its content and is made private (0600);
// anything else fails as above. Open it afterwards without following links.
PLAT_EXPORT std::error_code KeepPrivateFile(const std::filesystem::path& path);

}  // namespace plat
