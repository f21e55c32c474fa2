// File helpers of the installer: the copy that gets past a read-only target,
// Windows file names of the package mapped to this machine's names, and
// numeric version comparison.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drvsetup {

// Copies `source` to `target` (overwriting or not). When the copy fails and the
// target is read-only, clears that and tries once more; after a copy the
// target is writable. Returns false with the system's error number in `error`.
bool CopyFileReadOnly(const std::filesystem::path& source, const std::filesystem::path& target, bool overwrite,
                      int* error = nullptr);

// The name a package file has on this machine: "SENCTL.DLL" is "libsenctl.so",
// "storeprep.exe" is "storeprep", any other name stays as it is.
std::string LocalFileName(std::string_view windowsName);

// Compares dotted version texts number by number ("10.0" > "9.5", "3" == "3.0").
// Returns -1, 0 or 1. Non-digits end a number; a missing part counts as 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace drvsetup
