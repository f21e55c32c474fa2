#include "machine_folders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "plat/runtime.h"

namespace plat::ipc {
namespace {

constexpr mode_t kTrustedMode = 02750;
constexpr mode_t kGroupMode = 03770;

// Guards the descriptors below; held by fork's handlers.
std::mutex g_foldersLock;
int g_machine = -1;
uid_t g_machineOwner = static_cast<uid_t>(-1);
gid_t g_machineGroup = static_cast<gid_t>(-1);
int g_trusted = -1;
int g_group = -1;
dev_t g_groupDevice = 0;
ino_t g_groupInode = 0;
bool g_groupTrusted = false;  // the cached group folder is a trusted user's

bool Say(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string RandomEntry(const char* prefix) {
  uint64_t id = 0;
  while (getrandom(&id, sizeof id, 0) != sizeof id) {
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s%016" PRIx64, prefix, id);
  return text;
}

// The variables that name the machine root, as the folders below were found
// with: when a process changes them (tests do), the folders are looked up
// again. Earlier descriptors stay open for the objects found through them.
std::string RootVariables() {
  const char* runtime = std::getenv("FPSUITE_RUNTIME");
  const char* settings = std::getenv("FPSUITE_ROOT");
  return std::string(runtime ? runtime : "") + '\n' + (settings ? settings : "");
}

// The machine root, made when `make` and missing; -1 when there is none.
int MachineLocked(bool make) {
  static std::string* variables = new std::string(RootVariables());
  if (const std::string now = RootVariables(); now != *variables) {
    *variables = now;
    g_machine = g_trusted = g_group = -1;
    g_groupTrusted = false;
  }
  if (g_machine >= 0) return g_machine;
  const std::filesystem::path root = runtime::MachineRoot();
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && make) {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  g_machine = fd;
  g_machineOwner = st.st_uid;
  g_machineGroup = st.st_gid;
  // A root that others may write is made sticky where its owner may: nobody
  // then renames or removes the folders below but their maker and the owner.
  if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX) && (geteuid() == st.st_uid || geteuid() == 0))
    fchmod(fd, (st.st_mode & 07777) | S_ISVTX);
  return fd;
}

bool TrustedLocked(uid_t uid) { return uid == 0 || (g_machine >= 0 && uid == g_machineOwner); }

// Gives a folder that this trusted process made to the machine root's owner
// and group, with `mode`: made by root, it is the service's user's all the same.
void Adopt(int fd, mode_t mode) {
  if (geteuid() == 0) [[maybe_unused]] int ignored = fchown(fd, g_machineOwner, g_machineGroup);
  else [[maybe_unused]] int ignored = fchown(fd, static_cast<uid_t>(-1), g_machineGroup);
  fchmod(fd, mode);
}

int OpenFolder(int machine, const char* name, struct stat* st) {
  const int fd = openat(machine, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, st) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Makes the folder `name` of the machine root with `mode` as this process's;
// the descriptor, or -1 when another process made the name meanwhile or it
// cannot be made.
int MakeFolder(int machine, const char* name, mode_t mode) {
  if (WithRoom([&] { return mkdirat(machine, name, 0700); }) != 0) return -1;
  struct stat st{};
  const int fd = OpenFolder(machine, name, &st);
  if (fd >= 0 && st.st_uid == geteuid()) Adopt(fd, mode);
  return fd;
}

int GroupLocked(bool make, std::string* why);

bool QuarantineLocked(int from, const char* name) {
  const int group = GroupLocked(true, nullptr);
  return group >= 0 && renameat(from, name, group, RandomEntry("x.").c_str()) == 0;
}

int GroupLocked(bool make, std::string* why) {
  const int machine = MachineLocked(make);
  if (machine < 0) return Say(why, "no machine folder " + runtime::MachineRoot().string()), -1;
  const bool trusted = TrustedLocked(geteuid());
  if (g_group >= 0) {
    // Only a trusted process replaces a group folder, and only one that
    // another user made: a trusted user's stays for good.
    if (g_groupTrusted) return g_group;
    struct stat now{};
    const bool same = fstatat(machine, "group", &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == g_groupDevice &&
                      now.st_ino == g_groupInode;
    if (same && !(make && trusted)) return g_group;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st{};
    int fd = OpenFolder(machine, "group", &st);
    if (fd >= 0 && make && trusted && !TrustedLocked(st.st_uid)) {
      // Another user's folder: its entries go into a new one of ours, swept there.
      close(fd);
      fd = -1;
      const std::string aside = RandomEntry(".x.");
      if (renameat(machine, "group", machine, aside.c_str()) != 0)
        return Say(why, "the folder group of " + runtime::MachineRoot().string() + " belongs to uid " +
                            std::to_string(st.st_uid) + " and cannot be moved: " + std::strerror(errno)),
               -1;
      const int made = MakeFolder(machine, "group", kGroupMode);
      if (made >= 0) {
        renameat(machine, aside.c_str(), made, RandomEntry("x.").c_str());
        close(made);
      }
      continue;
    }
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        return Say(why, "the folder group of " + runtime::MachineRoot().string() + " cannot be opened: " +
                            std::strerror(errno)),
               -1;
      }
      if (errno != ENOENT) {
        // A file or a link at the name: a trusted process moves it away.
        if (!(make && trusted)) return Say(why, "no group folder"), -1;
        const std::string aside = RandomEntry(".x.");
        if (renameat(machine, "group", machine, aside.c_str()) != 0) return Say(why, "cannot move group"), -1;
        const int made = MakeFolder(machine, "group", kGroupMode);
        if (made >= 0) {
          renameat(machine, aside.c_str(), made, RandomEntry("x.").c_str());
          close(made);
        }
        continue;
      }
      if (!make) return Say(why, "no group folder"), -1;
      const int made = MakeFolder(machine, "group", kGroupMode);
      if (made >= 0) close(made);
      if (made < 0 && errno != EEXIST)
        return Say(why, "cannot make the folder group in " + runtime::MachineRoot().string() + ": " +
                            std::strerror(errno)),
               -1;
      continue;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != kGroupMode) Adopt(fd, kGroupMode);
    // The earlier descriptor stays open: objects found through it keep it.
    g_group = fd;
    g_groupDevice = st.st_dev;
    g_groupInode = st.st_ino;
    g_groupTrusted = TrustedLocked(st.st_uid);
    return fd;
  }
  return Say(why, "the folder group keeps changing"), -1;
}

int TrustedFolderLocked(bool make, std::string* why) {
  const int machine = MachineLocked(make);
  if (g_trusted >= 0) return g_trusted;
  if (machine < 0) return Say(why, "no machine folder " + runtime::MachineRoot().string()), -1;
  const bool maker = make && TrustedLocked(geteuid());
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st{};
    const int fd = OpenFolder(machine, "global", &st);
    if (fd >= 0 && TrustedLocked(st.st_uid) && (st.st_mode & 022) == 0) {
      if (maker && st.st_uid == 0 && g_machineOwner != 0 && geteuid() == 0) Adopt(fd, kTrustedMode);
      g_trusted = fd;
      return fd;
    }
    const int error = errno;
    if (fd >= 0 && maker && st.st_uid == geteuid()) {
      fchmod(fd, kTrustedMode);  // ours, but open to others: closed again
      close(fd);
      continue;
    }
    if (fd >= 0) close(fd);
    if (!maker) return Say(why, "no folder of the machine's trusted users"), -1;
    if (fd >= 0 || error != ENOENT) {
      // A folder of another user's, a link or a file: moved where the sweep
      // empties it.
      if (!QuarantineLocked(machine, "global"))
        return Say(why, "the folder " + (runtime::MachineRoot() / "global").string() +
                            " is not the machine owner's and cannot be moved: " + std::strerror(errno)),
               -1;
      continue;
    }
    const int made = MakeFolder(machine, "global", kTrustedMode);
    if (made >= 0) close(made);
    else if (errno != EEXIST)
      return Say(why, "cannot make the folder " + (runtime::MachineRoot() / "global").string() + ": " +
                          std::strerror(errno)),
             -1;
  }
  return Say(why, "the folder global keeps changing"), -1;
}

void FoldersForkPrepare() { g_foldersLock.lock(); }
void FoldersForkRelease() { g_foldersLock.unlock(); }

std::unique_lock<std::mutex> Locked() {
  static std::once_flag handlers;
  std::call_once(handlers, [] { pthread_atfork(FoldersForkPrepare, FoldersForkRelease, FoldersForkRelease); });
  return std::unique_lock<std::mutex>(g_foldersLock);
}

}  // namespace

uid_t MachineOwner(bool make) {
  auto lock = Locked();
  MachineLocked(make);
  return g_machineOwner;
}

bool TrustedUser(uid_t uid) {
  if (uid == 0) return true;
  auto lock = Locked();
  MachineLocked(false);
  return TrustedLocked(uid);
}

int TrustedFolder(bool make, std::string* why) {
  auto lock = Locked();
  return TrustedFolderLocked(make, why);
}

int GroupFolder(bool make, std::string* why) {
  auto lock = Locked();
  return GroupLocked(make, why);
}

int WritableMachineRoot() {
  auto lock = Locked();
  struct stat st{};
  const int machine = MachineLocked(false);
  return machine >= 0 && fstat(machine, &st) == 0 && (st.st_mode & 022) ? machine : -1;
}

bool Quarantine(int from, const char* name) {
  auto lock = Locked();
  return QuarantineLocked(from, name);
}

void PauseForRoom() {
  const struct timespec pause{0, 5'000'000};
  nanosleep(&pause, nullptr);
}

}  // namespace plat::ipc
