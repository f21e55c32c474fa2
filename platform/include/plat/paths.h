// Windows paths and folders mapped under one settings root.
//
// The settings root is $FPSUITE_ROOT, else $XDG_DATA_HOME/fpsuite, else
// ~/.local/share/fpsuite. Under it: drive letters ("C:\" is <root>/drive_c),
// and through them the Windows folder (C:\Windows), the system folder
// (C:\Windows\System32), common application data (C:\ProgramData) and the
// temp folder (C:\Windows\Temp). Each folder is created on first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plat/export.h"

namespace plat::paths {

PLAT_EXPORT std::filesystem::path SettingsRoot();
PLAT_EXPORT std::filesystem::path DriveRoot(char driveLetter);
PLAT_EXPORT std::filesystem::path WindowsFolder();
PLAT_EXPORT std::filesystem::path SystemFolder();
PLAT_EXPORT std::filesystem::path AppDataFolder();
PLAT_EXPORT std::filesystem::path TempFolder();

// Windows path text to a Linux path: backslashes become slashes, "X:\..." goes
// under DriveRoot('X'), a relative path stays relative (to the current directory).
// An existing file or folder is found without regard to case.
PLAT_EXPORT std::filesystem::path ToLinux(std::string_view windowsPath);

// Finds an existing path whose components match `path` without regard to case;
// returns `path` unchanged when nothing matches.
PLAT_EXPORT std::filesystem::path FindNoCase(const std::filesystem::path& path);

PLAT_EXPORT std::filesystem::path ProgramPath();
PLAT_EXPORT std::filesystem::path ProgramFolder();

// The build writes this file into the folders it puts its programs and
// libraries in; an installation copies none, so it tells a build tree.
inline constexpr char kBuildTreeMarker[] = "fpsuite-build-tree";
PLAT_EXPORT bool IsBuildTreeFolder(const std::filesystem::path& folder);
// Where a program or library keeps the files Windows programs keep in their
// own folder (settings, files they write there): `ownFolder` itself in a
// build tree, else <settings root>/<name>, created on first use, since an
// installed program's folder (/usr/bin) is no place for files that change.
PLAT_EXPORT std::filesystem::path WritableFolder(const std::filesystem::path& ownFolder, std::string_view name);
// The running program's: its folder, or <settings root>/<its file name>.
PLAT_EXPORT std::filesystem::path ProgramWritableFolder();
// The file of the shared library or program that holds `address`, and its folder.
PLAT_EXPORT std::filesystem::path ModulePath(const void* address);
PLAT_EXPORT std::filesystem::path ModuleFolder(const void* address);

}  // namespace plat::paths
