#include "plat/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "ipc_shared_table.h"
#include "plat/paths.h"

namespace plat::runtime {
namespace {

std::filesystem::path FromVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path Root() {
  if (auto root = FromVariable("FPSUITE_RUNTIME"); !root.empty()) return root;
  return paths::SettingsRoot() / "runtime";
}

std::filesystem::path MachineRoot() {
  if (FromVariable("FPSUITE_RUNTIME").empty() && FromVariable("FPSUITE_ROOT").empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(kMachineFolder, ec)) return kMachineFolder;
  }
  return Root();
}

std::filesystem::path GlobalFolder() {
  // Sticky: a user of the group removes or replaces only files of their own.
  auto folder = MachineRoot() / "global";
  ipc::EnsureFolder(folder, 01770);
  return folder;
}

std::filesystem::path SessionFolder() {
  const std::string name = "session-" + std::to_string(geteuid());
  auto folder = Root() / name;
  ipc::EnsureFolder(folder, 0700);
  // In a runtime root that a group shares, another user may have made the
  // folder first: the session then lives in the user's own settings root.
  struct stat st{};
  if (stat(folder.c_str(), &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
    folder = paths::SettingsRoot() / "runtime" / name;
    ipc::EnsureFolder(folder, 0700);
  }
  return folder;
}

}  // namespace plat::runtime
