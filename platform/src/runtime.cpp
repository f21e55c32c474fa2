#include "plat/runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ipc_shared_table.h"

namespace plat::runtime {
namespace {

std::filesystem::path FromVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// The platform's settings root ($FPSUITE_ROOT, else $XDG_DATA_HOME/fpsuite,
// else ~/.local/share/fpsuite).
std::filesystem::path SettingsRoot() {
  if (auto root = FromVariable("FPSUITE_ROOT"); !root.empty()) return root;
  if (auto data = FromVariable("XDG_DATA_HOME"); !data.empty()) return data / "fpsuite";
  auto home = FromVariable("HOME");
  return (home.empty() ? std::filesystem::path("/tmp") : home) / ".local/share/fpsuite";
}

}  // namespace

std::filesystem::path Root() {
  if (auto root = FromVariable("FPSUITE_RUNTIME"); !root.empty()) return root;
  return SettingsRoot() / "runtime";
}

std::filesystem::path GlobalFolder() {
  auto folder = Root() / "global";
  ipc::EnsureFolder(folder, 01777);
  return folder;
}

std::filesystem::path SessionFolder() {
  auto folder = Root() / ("session-" + std::to_string(geteuid()));
  ipc::EnsureFolder(folder, 0700);
  return folder;
}

}  // namespace plat::runtime
