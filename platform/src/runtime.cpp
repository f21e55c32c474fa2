#include "plat/runtime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

std::string UserName(uid_t uid) {
  struct passwd entry{}, *found = nullptr;
  char text[1024];
  if (getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

bool CheckGlobalFolder(std::string* why) {
  const auto global = GlobalFolder();
  const auto root = MachineRoot();
  struct stat rootStat{};
  const bool rootKnown = stat(root.c_str(), &rootStat) == 0;
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  for (const auto& folder : {global, global / "locks"}) {
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) {
      if (folder != global && errno == ENOENT) continue;
      return refuse("the folder " + folder.string() + " cannot be examined: " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse(folder.string() + " is not a folder (a link or a file stands there)");
    if (st.st_uid == 0 || st.st_uid == geteuid() || (rootKnown && st.st_uid == rootStat.st_uid)) continue;
    return refuse("the folder " + folder.string() + " belongs to " + UserName(st.st_uid) +
                  ", neither root nor this program's user (" + UserName(geteuid()) + ") nor the owner of " +
                  root.string() + "; the machine's objects are not used");
  }
  return true;
}

std::filesystem::path SessionFolder() {
  const std::string name = "session-" + std::to_string(geteuid());
  auto folder = Root() / name;
  ipc::EnsureFolder(folder, 0700);
  // In a runtime root that a group shares, another user may have made the
  // folder first: the session then lives in the user's own settings root.
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    folder = paths::SettingsRoot() / "runtime" / name;
    ipc::EnsureFolder(folder, 0700);
  }
  return folder;
}

}  // namespace plat::runtime
