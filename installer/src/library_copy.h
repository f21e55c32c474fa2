// Copying the SDK libraries from the package's "lib" folder into the system folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace drvsetup {

struct LibraryFile {
  const char* name;  // as the package names it
  int failureCode;
};

// The files in copy order with their failure codes.
inline constexpr LibraryFile kLibraryFiles[] = {
    {"SENCTL.DLL", -203},     {"RIDGEXT.DLL", -204},   {"RIDGEMATCH.DLL", -205}, {"CARDSENS.DLL", -206},
    {"USBSENS.DLL", -207},    {"SWIPECTL.DLL", -208},  {"CHIPCARD.DLL", -209},   {"BASICBIND.DLL", -210},
    {"TqCardUtil.dll", -301}, {"PRINTSTORE.DLL", -211}, {"storeprep.exe", -212}, {"printstore.chm", -213},
    {"fwupdater.exe", -215},  {"zynConfig", -216}};

// Copies every library file present in `libFolder` into `systemFolder`; 0 when
// all went well (also when `libFolder` does not exist), else the code of the
// first file that failed.
int CopyLibraries(const std::filesystem::path& libFolder, const std::filesystem::path& systemFolder);

// Replaces `name` in `systemFolder` by the one in `libFolder`: a missing source
// is nothing to do; an existing target is renamed to "<name>_del" (a stale one
// from an earlier run is removed first), the new file copied in and the old one
// deleted (files in use stay valid for their users until they close them).
bool ReplaceFile(const std::filesystem::path& libFolder, const std::filesystem::path& systemFolder,
                 std::string_view name);

}  // namespace drvsetup
