#include "library_copy.h"

#include <system_error>

#include "file_copy.h"
#include "plat/paths.h"

namespace drvsetup {

namespace fs = std::filesystem;

bool ReplaceFile(const fs::path& libFolder, const fs::path& systemFolder, std::string_view name) {
  std::error_code ec;
  const fs::path source = plat::paths::FindNoCase(libFolder / std::string(name));
  if (!fs::is_regular_file(source, ec)) return true;
  const fs::path target = plat::paths::FindNoCase(systemFolder / std::string(name));
  fs::path old = target;
  old += "_del";
  // A companion left by an earlier run that stopped half-way: it is an old copy, drop it.
  if (fs::exists(fs::symlink_status(old, ec)) && !fs::remove(old, ec)) return false;
  if (!fs::exists(fs::symlink_status(target, ec))) return CopyFileReadOnly(source, target, false);
  fs::rename(target, old, ec);
  if (ec) return false;
  if (!CopyFileReadOnly(source, target, true)) {
    fs::rename(old, target, ec);  // put the old file back rather than leave none
    return false;
  }
  fs::remove(old, ec);  // a program that still maps it keeps its copy until it closes it
  return true;
}

int CopyLibraries(const fs::path& libFolder, const fs::path& systemFolder) {
  std::error_code ec;
  if (!fs::is_directory(libFolder, ec)) return 0;
  fs::create_directories(systemFolder, ec);
  for (const LibraryFile& file : kLibraryFiles)
    if (!ReplaceFile(libFolder, systemFolder, LocalFileName(file.name))) return file.failureCode;
  return 0;
}

}  // namespace drvsetup
