#include "plat/runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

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
