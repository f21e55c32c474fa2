// The sweep of the machine's folders, run by the service of the machine's
// namespace (a trusted user) beside its work, never before it serves: what no
// live process holds is removed, a step of a few hundred entries at a time,
// so that whatever the other users of the group made, filled or left goes
// once their processes have ended.
//
// - The trusted users' folder holds only their entries: names of objects
//   nobody holds, state files nobody holds, and state files that someone
//   wrote past their object's end are removed or cut back.
// - The group's folder: the same for the members' objects, and lock files
//   nobody holds; anything else a member put there (files, links, folders
//   with what they hold) goes, except what a live process holds a lock on.
// - The machine root, when others may write it: what its other users put there.
//   Their session folders stay (they are theirs).
// Entries younger than kSweepAgeS are left for the next pass: their maker may
// be making them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ipc_object_store.h"
#include "machine_folders.h"

namespace plat::ipc {
namespace {

constexpr time_t kSweepAgeS = 2;
constexpr int kMaxDepth = 16;

bool Aged(const struct stat& st) { return time(nullptr) - st.st_ctime >= kSweepAgeS; }

bool StartsWith(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

// Removes the entry `name` of `folder` and, for a folder, what it holds,
// except files that someone holds a lock on; counts what it looked at. A
// folder deeper than kMaxDepth below `top` is moved up into `top`, where a
// later step goes on with it: no tree a member makes runs the sweep out of
// stack.
void RemoveTree(int top, int folder, const char* name, int depth, size_t* looked) {
  ++*looked;
  struct stat st{};
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool held = fd >= 0 && AnyoneHolds(fd);
    if (fd >= 0) close(fd);
    if (!held) unlinkat(folder, name, 0);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(folder, name, 0);
    return;
  }
  if (depth >= kMaxDepth) {
    renameat(folder, name, top, ("x.deep" + std::to_string(st.st_ino)).c_str());
    return;
  }
  const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (DIR* dir = inner >= 0 ? fdopendir(inner) : nullptr) {
    while (dirent* d = readdir(dir))
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        RemoveTree(top, dirfd(dir), d->d_name, depth + 1, looked);
    closedir(dir);
  } else if (inner >= 0) {
    close(inner);
  }
  unlinkat(folder, name, AT_REMOVEDIR);
}

// A name of an object: removed with its state file when nobody holds the
// object; a state file longer than its object is cut back.
void SweepName(int folder, const char* name, const struct stat& link) {
  std::string text;
  char buffer[128];
  const ssize_t n = readlinkat(folder, name, buffer, sizeof buffer);
  Description desc;
  if (!S_ISLNK(link.st_mode) || n <= 0 || static_cast<size_t>(n) >= sizeof buffer ||
      !DecodeDescription(std::string_view(buffer, static_cast<size_t>(n)), &desc)) {
    size_t ignored = 0;
    if (Aged(link)) RemoveTree(folder, folder, name, 0, &ignored);
    return;
  }
  const std::string state = StateEntry(desc.id);
  const off_t size = static_cast<off_t>(kStatePage + desc.size);
  struct stat st{};
  if (fstatat(folder, state.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (Aged(link)) unlinkat(folder, name, 0);
    return;
  }
  if (CutBackHeld(st, size)) return;  // this process holds it
  const int fd = OpenState(folder, state);
  if (fd < 0) return;
  if (!AnyoneHolds(fd)) {
    if (Aged(link) && Aged(st)) {
      unlinkat(folder, name, 0);
      unlinkat(folder, state.c_str(), 0);
    }
  } else if (st.st_size > size && st.st_uid == link.st_uid) {
    [[maybe_unused]] int ignored = ftruncate(fd, size);
  }
  close(fd);
}

// A state file of no name, or whose object nobody holds.
void SweepState(int folder, const char* name, const struct stat& st) {
  if (!Aged(st) || CutBackHeld(st, -1)) return;
  if (!S_ISREG(st.st_mode)) {
    size_t ignored = 0;
    RemoveTree(folder, folder, name, 0, &ignored);
    return;
  }
  const int fd = OpenState(folder, name);
  if (fd >= 0 && !AnyoneHolds(fd)) unlinkat(folder, name, 0);
  if (fd >= 0) close(fd);
}

enum class Phase { Trusted, Group, Machine, Done };

struct Sweep {
  std::mutex lock;
  Phase phase = Phase::Trusted;
  DIR* dir = nullptr;
  int folder = -1;
};

Sweep& State() {
  static auto* sweep = new Sweep;
  return *sweep;
}

int FolderOf(Phase phase) {
  switch (phase) {
    case Phase::Trusted: return TrustedFolder(false);
    case Phase::Group: return GroupFolder(false);
    case Phase::Machine: return WritableMachineRoot();
    case Phase::Done: return -1;
  }
  return -1;
}

void SweepEntry(Phase phase, int folder, const char* name, size_t* looked) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
  ++*looked;
  struct stat st{};
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (phase == Phase::Machine) {
    // The machine root: only what its other users put there, and not their
    // session folders.
    const std::string session = "session-" + std::to_string(st.st_uid);
    if (TrustedUser(st.st_uid) || std::strcmp(name, "global") == 0 || std::strcmp(name, "group") == 0 ||
        (S_ISDIR(st.st_mode) && session == name) || !Aged(st))
      return;
    RemoveTree(folder, folder, name, 0, looked);
    return;
  }
  if (StartsWith(name, "n.")) return SweepName(folder, name, st);
  if (StartsWith(name, "o.")) return SweepState(folder, name, st);
  // Private locks and their holders' records: the trusted users' own.
  if (phase == Phase::Trusted && (StartsWith(name, "p.") || StartsWith(name, "r."))) return;
  if (!Aged(st)) return;
  RemoveTree(folder, folder, name, 0, looked);
}

}  // namespace

bool SweepMachineStep(size_t budget) {
  if (!CallerTrusted()) return true;
  Sweep& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  size_t looked = 0;
  while (looked < budget) {
    if (!s.dir) {
      if (s.phase == Phase::Done) {
        s.phase = Phase::Trusted;
        return true;
      }
      s.folder = FolderOf(s.phase);
      const int listing = s.folder >= 0 ? openat(s.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      s.dir = listing >= 0 ? fdopendir(listing) : nullptr;
      if (!s.dir) {
        if (listing >= 0) close(listing);
        s.phase = static_cast<Phase>(static_cast<int>(s.phase) + 1);
        continue;
      }
    }
    dirent* d = readdir(s.dir);
    if (!d) {
      closedir(s.dir);
      s.dir = nullptr;
      s.phase = static_cast<Phase>(static_cast<int>(s.phase) + 1);
      continue;
    }
    SweepEntry(s.phase, s.folder, d->d_name, &looked);
  }
  return false;
}

}  // namespace plat::ipc
