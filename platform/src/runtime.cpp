/*
 * Works out the folders where runtime objects live. The per-user root comes from FPSUITE_RUNTIME,
 * or else from the settings root. The machine root is the fixed machine folder when neither
 * FPSUITE_RUNTIME nor FPSUITE_ROOT is set and that folder exists; otherwise it is the per-user
 * root. The global and group folders sit under the machine root. The session folder is keyed by
 * effective uid and must be a private directory this user owns, or it moves to the user's settings
 * root.
 */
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
#include "machine_folders.h"
#include "plat/paths.h"

namespace plat::runtime {
namespace {

std::filesystem::path FromVariable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give an empty path, which callers take as "not set".
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path Root() {
  if (auto root = FromVariable("FPSUITE_RUNTIME"); !root.empty()) return root;
  return paths::SettingsRoot() / "runtime";
}

std::filesystem::path MachineRoot() {
  // Setting either variable keeps every object under Root, even on a machine that has the machine
  // folder.
  if (FromVariable("FPSUITE_RUNTIME").empty() && FromVariable("FPSUITE_ROOT").empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(kMachineFolder, ec)) return kMachineFolder;
  }
  return Root();
}

std::filesystem::path GlobalFolder() { return MachineRoot() / "global"; }

std::filesystem::path GroupFolder() { return MachineRoot() / "group"; }

namespace {

std::string UserName(uid_t uid) {
  struct passwd entry{}, *found = nullptr;
  char text[1024];
  // When the lookup fails or finds no entry, only the number is given, e.g. "uid 1001".
  if (getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

bool TrustedWithMachine(std::string* why) {
  if (ipc::CallerTrusted()) return true;
  if (why)
    *why = "the machine's named objects in " + MachineRoot().string() + " are made only by root and " +
           UserName(ipc::MachineOwner()) + ", whose folder it is; this program runs as " + UserName(geteuid());
  return false;
}

std::filesystem::path SessionFolder() {
  const std::string name = "session-" + std::to_string(geteuid());
  auto folder = Root() / name;
  ipc::EnsureFolder(folder, 0700);
  // In a runtime root that a group shares, another user may have made the
  // folder first: the session then lives in the user's own settings root.
  struct stat st{};
  // lstat does not follow a symlink, so a link planted under the name fails the check. The folder
  // must be a directory owned by this uid with no group or other permission bits, or the fallback
  // is used.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    folder = paths::SettingsRoot() / "runtime" / name;
    ipc::EnsureFolder(folder, 0700);
  }
  return folder;
}

}  // namespace plat::runtime
