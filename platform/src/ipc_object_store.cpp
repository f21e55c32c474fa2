#include "ipc_object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc_file_mapping.h"
#include "ipc_futex.h"
#include "ipc_process.h"
#include "machine_folders.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat::ipc {
namespace {

// Tries of one create-or-open against names that change under it.
constexpr int kAttachTries = 64;
// How long an opener waits for a write lock on byte 0 to go (a closer that
// checks whether it is the last holder keeps one for a few system calls).
constexpr auto kHoldWait = std::chrono::milliseconds(1000);

// Every object this process holds, by id: one descriptor per object, shared
// by all handles. Guarded by g_registryLock, which fork's handlers hold.
std::mutex g_registryLock;
std::unordered_map<uint64_t, Object*>& Registry() {
  static auto* registry = new std::unordered_map<uint64_t, Object*>;  // outlives statics
  return *registry;
}
// The named objects this process holds, by namespace and folder entry.
std::unordered_map<std::string, Object*>& HeldNames(bool global) {
  static auto* names = new std::unordered_map<std::string, Object*>[2];  // outlive statics
  return names[global ? 1 : 0];
}
// A name this process already holds in that namespace: one more handle on it
// (None), WrongKind, or NotFound when it holds none under that entry.
ObjectError AttachHeld(bool global, const std::string& entry, Kind kind, Object** object, bool* existed) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  auto found = HeldNames(global).find(entry);
  if (found == HeldNames(global).end()) return ObjectError::NotFound;
  if (found->second->desc.kind != kind) return ObjectError::WrongKind;
  ++found->second->handles;
  *object = found->second;
  *existed = true;
  return ObjectError::None;
}
Store* g_stores[2] = {nullptr, nullptr};
std::mutex g_attachLocks[2];

uint64_t RandomId() {
  uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != sizeof id) id = 0;
  }
  return id;
}

std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

bool ParseHex16(std::string_view text, uint64_t* v) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return std::from_chars(text.data(), text.data() + 16, *v, 16).ec == std::errc{};
}

// A positive decimal number without leading zeros, below `limit`.
bool ParseCount(std::string_view text, uint64_t limit, uint64_t* v) {
  if (text.empty() || text.size() > 20 || text[0] == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::from_chars(text.data(), text.data() + text.size(), *v).ec == std::errc{} && *v <= limit;
}

// Opens in the namespace's folder, never following a link; a process out of
// descriptors raises its soft limit to the hard one once and tries again.
int OpenIn(int folder, const char* name, int flags, mode_t mode = 0) {
  static std::once_flag raised;
  int fd = openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EMFILE) {
    std::call_once(raised, [] {
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
    });
    fd = openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  return fd;
}

bool ReadLink(int folder, const std::string& entry, std::string* text) {
  char buffer[128];
  const ssize_t n = readlinkat(folder, entry.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

// Whether `entry` is still the link `link` that reads `text`.
bool StillReads(int folder, const std::string& entry, const std::string& text, const struct stat& link) {
  struct stat now{};
  std::string current;
  return fstatat(folder, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == link.st_ino &&
         now.st_dev == link.st_dev && ReadLink(folder, entry, &current) && current == text;
}

bool SameFile(int folder, const std::string& entry, int fd) {
  struct stat named{}, open{};
  return fstatat(folder, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
         named.st_ino == open.st_ino && named.st_dev == open.st_dev;
}

// Whether this process holds an object whose state file is `st`.
bool HoldsFile(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (const auto& [id, o] : Registry())
    if (o->inode == st.st_ino && o->device == st.st_dev) return true;
  return false;
}

// A mutex's owner process holds a classic (per-process) write lock on byte 1:
// the kernel arbitrates between processes, drops it when the owner ends, and
// names the owner's pid to anyone who asks. Threads of one process are told
// apart by the object's own fields. A classic lock goes when its process
// closes any descriptor of the file; the store keeps exactly one per object
// (and the header mapping's, closed with it).
bool OwnerLock(int fd, short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 1;
  l.l_len = 1;
  return fcntl(fd, F_SETLK, &l) == 0;
}

void InitHeader(StateHeader* h, std::string_view bare, int32_t count) {
  h->count.store(count);
  h->held.store(0);
  h->nameLength = static_cast<uint32_t>(bare.size());
  std::memcpy(h->name, bare.data(), bare.size());
  h->name[bare.size()] = '\0';
  h->magic.store(kStateMagic);
  h->seq.fetch_add(1);
}

StateHeader* MapHeader(int lockFd) {
  // Mapped through a description of its own: a mapping keeps its description
  // alive, and with it any lock on it, as long as it lasts (in a forked child too).
  const int fd = ReopenFile(lockFd);
  if (fd < 0) return nullptr;
  void* at = MapFile(fd, kStatePage, 0);
  close(fd);
  return static_cast<StateHeader*>(at);
}

bool FitsRequest(const Description& d, const CreateRequest& r) {
  if (d.kind != r.kind) return false;
  switch (d.kind) {
    case Kind::Event: return d.manualReset == r.manualReset;
    case Kind::Semaphore: return d.maximum == r.maximum;
    case Kind::Section: return d.size == r.size;
    default: return true;
  }
}

Description DescriptionOf(const CreateRequest& r, uint64_t id) {
  Description d;
  d.kind = r.kind;
  d.manualReset = r.kind == Kind::Event && r.manualReset;
  d.maximum = r.kind == Kind::Semaphore ? r.maximum : 0;
  d.size = r.kind == Kind::Section ? r.size : 0;
  d.id = id;
  return d;
}

void FreeObject(Object* o) {
  if (o->header) UnmapFile(o->header, kStatePage);
  if (o->lockFd >= 0) close(o->lockFd);
  delete o;
}

void ForkPrepare() {
  g_attachLocks[0].lock();
  g_attachLocks[1].lock();
  g_registryLock.lock();
}
void ForkParent() {
  g_registryLock.unlock();
  g_attachLocks[1].unlock();
  g_attachLocks[0].unlock();
}
void ForkChild() {
  Store::RenewAfterFork();
  g_registryLock.unlock();
  g_attachLocks[1].unlock();
  g_attachLocks[0].unlock();
}

thread_local int t_ownerOnly = 0;

// The mode of a new state file: the session's are its user's; the machine's
// are open to the group, except those made in an owner-only scope.
mode_t StateMode(bool session) { return session || t_ownerOnly > 0 ? 0600 : 0660; }

}  // namespace

bool LockByte(int fd, off_t byte, short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

int ReopenFile(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

// Never one this process holds already (a second name linked to it is no
// object; and a second descriptor of a held file, once closed, would drop
// the process's owner lock on it). The file is pinned by a path descriptor,
// whose close drops no lock, while it is checked.
int OpenState(int folder, const std::string& entry) {
  const int path = OpenIn(folder, entry.c_str(), O_PATH);
  if (path < 0) return -1;
  struct stat st{};
  int fd = -1;
  if (fstat(path, &st) == 0 && S_ISREG(st.st_mode) && !HoldsFile(st)) fd = ReopenFile(path);
  close(path);
  return fd;
}

bool CutBackHeld(const struct stat& st, off_t size) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  for (const auto& [id, o] : Registry()) {
    if (o->inode != st.st_ino || o->device != st.st_dev) continue;
    if (size >= 0 && st.st_size > size) [[maybe_unused]] int ignored = ftruncate(o->lockFd, size);
    return true;
  }
  return false;
}

bool AnyoneHolds(int fd) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;  // the whole file
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: held
  return probe.l_type != F_UNLCK;
}

ObjectError ParseObjectName(std::string_view full, bool* global, std::string_view* bare) {
  if (full.size() > kMaxObjectName) return ObjectError::NameTooLong;
  *global = false;
  *bare = full;
  auto startsWith = [&](std::string_view prefix) {
    return full.size() >= prefix.size() && detail::EqualNoCase(full.substr(0, prefix.size()), prefix);
  };
  if (startsWith("global\\")) {
    *global = true;
    *bare = full.substr(7);
  } else if (startsWith("local\\")) {
    *bare = full.substr(6);
  }
  if (full.empty()) return ObjectError::None;  // unnamed
  if (bare->empty() || bare->find('\\') != std::string_view::npos || bare->find('\0') != std::string_view::npos)
    return ObjectError::InvalidName;
  return ObjectError::None;
}

std::string EncodeDescription(const Description& d) {
  char text[64];
  const auto id = static_cast<unsigned long long>(d.id);
  int n = -1;
  switch (d.kind) {
    case Kind::Mutex: n = std::snprintf(text, sizeof text, "m:%016llx", id); break;
    case Kind::Event: n = std::snprintf(text, sizeof text, "e%d:%016llx", d.manualReset ? 1 : 0, id); break;
    case Kind::Semaphore: n = std::snprintf(text, sizeof text, "s%d:%016llx", d.maximum, id); break;
    case Kind::Section:
      n = std::snprintf(text, sizeof text, "f%llu:%016llx", static_cast<unsigned long long>(d.size), id);
      break;
    default: break;
  }
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

bool DecodeDescription(std::string_view text, Description* d) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view head = text.substr(0, colon);
  Description out;
  if (!ParseHex16(text.substr(colon + 1), &out.id) || out.id == 0) return false;
  uint64_t n = 0;
  if (head == "m") {
    out.kind = Kind::Mutex;
  } else if (head == "e0" || head == "e1") {
    out.kind = Kind::Event;
    out.manualReset = head == "e1";
  } else if (head[0] == 's' && ParseCount(head.substr(1), INT32_MAX, &n)) {
    out.kind = Kind::Semaphore;
    out.maximum = static_cast<int32_t>(n);
  } else if (head[0] == 'f' && ParseCount(head.substr(1), uint64_t{1} << 40, &n)) {
    out.kind = Kind::Section;
    out.size = n;
  } else {
    return false;
  }
  *d = out;
  return true;
}

std::string NameEntry(std::string_view bare) {
  std::string entry = "n.";
  for (size_t i = 0; i < bare.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bare[i]);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || (c == '.' && i > 0);
    if (safe) {
      entry += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      entry += escaped;
    }
  }
  if (entry.size() <= kMaxEntryName) return entry;
  // Two independent 64-bit hashes (FNV-1a and a multiply-xorshift mix).
  uint64_t a = 14695981039346656037ull, b = 0x9E3779B97F4A7C15ull;
  for (char ch : bare) {
    const uint8_t c = static_cast<uint8_t>(ch);
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 0xBF58476D1CE4E5B9ull;
    b ^= b >> 31;
  }
  return "n.h." + Hex16(a) + Hex16(b);
}

std::string StateEntry(uint64_t id) { return "o." + Hex16(id); }

Store* Store::For(bool global, ObjectError* error) {
  static std::mutex guard;
  std::lock_guard<std::mutex> lock(guard);
  Store*& store = g_stores[global ? 1 : 0];
  if (store) return store;
  int session = -1;
  if (!global) {
    session = open(runtime::SessionFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (session < 0) {
      *error = ObjectError::SystemError;
      return nullptr;
    }
  }
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] {
    // The folders' handlers first: fork's preparation then takes the locks in
    // the order an attach does (the store's, then the folders').
    MachineOwner(false);
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
  });
  store = new Store(session, global);  // never destroyed: handles outlive statics
  return store;
}

Store::Store(int session, bool global) : session_(session), global_(global) {}

void Store::RemoveEntry(int folder, Role role, const std::string& entry, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(folder, entry.c_str(), 0);
    return;
  }
  // A folder with entries (that its maker alone may list, perhaps) is moved
  // aside under a name that is no object's: its contents are its maker's.
  if (unlinkat(folder, entry.c_str(), AT_REMOVEDIR) == 0) return;
  if (role == Role::Trusted)
    Quarantine(folder, entry.c_str());
  else
    renameat(folder, entry.c_str(), folder, ("x." + Hex16(RandomId())).c_str());
}

bool Store::MayRemove(int folder, Role role, const struct stat& entry) {
  const uid_t me = geteuid();
  switch (role) {
    case Role::Session: return true;
    case Role::Trusted: return CallerTrusted();
    case Role::Group: {
      // Sticky: the entry's maker, the folder's owner and root.
      struct stat st{};
      return me == 0 || entry.st_uid == me || (fstat(folder, &st) == 0 && st.st_uid == me);
    }
  }
  return false;
}

void Store::Register(Object* object) {
  // Only names that nobody but their makers replace are looked up again from
  // here: the session's, and those of the trusted users' folder for a
  // trusted process.
  const bool remembered =
      !object->entry.empty() && (!global_ || (CallerTrusted() && object->folder == TrustedFolder(false)));
  std::lock_guard<std::mutex> lock(g_registryLock);
  Registry()[object->desc.id] = object;
  if (remembered) HeldNames(global_)[object->entry] = object;
}

ObjectError Store::Attach(std::string_view bare, const CreateRequest& request, Object** object, bool* existed) {
  std::lock_guard<std::mutex> attaching(g_attachLocks[global_ ? 1 : 0]);
  *existed = false;
  if (bare.empty()) {
    bool made = false;
    if (!global_) return MakeFresh(session_, Role::Session, bare, {}, request, false, object, &made);
    // An unnamed machine object is reached only through handles: its state
    // file is made where this process may make files.
    const int folder = CallerTrusted() ? TrustedFolder(true) : GroupFolder(true);
    if (folder < 0) return ObjectError::SystemError;
    return MakeFresh(folder, CallerTrusted() ? Role::Trusted : Role::Group, bare, {}, request, false, object, &made);
  }
  const std::string entry = NameEntry(bare);
  if (!global_) return AttachIn(session_, Role::Session, bare, entry, request, object, existed);
  if (request.create) MachineOwner(true);  // the first user of a new machine root makes it, and owns it
  const bool trusted = CallerTrusted();
  if (trusted) {
    // A name of this process's in the trusted folder changes only by a
    // trusted user: looked up here without a system call.
    const ObjectError held = AttachHeld(true, entry, request.kind, object, existed);
    if (held != ObjectError::NotFound) return held;
  }
  // Every process looks in the trusted users' folder first; only they create there.
  const int own = TrustedFolder(trusted && request.create);
  if (own >= 0) {
    CreateRequest here = request;
    here.create = request.create && trusted;
    const ObjectError result = AttachIn(own, Role::Trusted, bare, entry, here, object, existed);
    if (result != ObjectError::NotFound || here.create) return result;
  } else if (trusted && request.create) {
    return ObjectError::SystemError;
  }
  // Then the group's folder, where the other users make their names.
  const int group = GroupFolder(request.create);
  if (group < 0) return request.create ? ObjectError::SystemError : ObjectError::NotFound;
  return AttachIn(group, Role::Group, bare, entry, request, object, existed);
}

ObjectError Store::AttachIn(int folder, Role role, std::string_view bare, const std::string& entry,
                            const CreateRequest& request, Object** object, bool* existed) {
  const bool trustedCreate = role == Role::Trusted && request.create;
  if (role == Role::Session) {
    const ObjectError held = AttachHeld(false, entry, request.kind, object, existed);
    if (held != ObjectError::NotFound) return held;
  }
  for (int attempt = 0; attempt < kAttachTries; ++attempt) {
    std::string text;
    struct stat link{};
    if (fstatat(folder, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return ObjectError::SystemError;
      if (!request.create) return ObjectError::NotFound;
      bool made = false;
      const ObjectError result = MakeFresh(folder, role, bare, entry, request, false, object, &made);
      if (result != ObjectError::None || made) return result;
      continue;  // another process made the name meanwhile
    }
    Description desc;
    const bool isObject = S_ISLNK(link.st_mode) && ReadLink(folder, entry, &text) && DecodeDescription(text, &desc);
    // A trusted creator never uses what another made under its name: its own
    // object takes the name in one step.
    if (trustedCreate && !TrustedUser(link.st_uid)) {
      // A folder cannot be renamed over: it goes first.
      if (S_ISDIR(link.st_mode)) RemoveEntry(folder, role, entry, link);
      bool made = false;
      return MakeFresh(folder, role, bare, entry, request, true, object, &made);
    }
    if (!isObject) {
      if (!request.create) return ObjectError::NotFound;
      if (!MayRemove(folder, role, link)) return ObjectError::WrongKind;
      RemoveEntry(folder, role, entry, link);
      continue;
    }
    {
      // This process holds the object already: the name still reads it, so it lives.
      std::lock_guard<std::mutex> lock(g_registryLock);
      auto found = Registry().find(desc.id);
      if (found != Registry().end() && found->second->text == text && found->second->entry == entry &&
          found->second->folder == folder) {
        if (desc.kind != request.kind) return ObjectError::WrongKind;
        ++found->second->handles;
        *object = found->second;
        *existed = true;
        return ObjectError::None;
      }
    }
    ObjectError error = ObjectError::None;
    switch (UseExisting(folder, role, bare, entry, text, link, request, object, existed, &error)) {
      case Found::Used: return ObjectError::None;
      case Found::Fail: return error;
      case Found::Retry: break;
      case Found::Replace: {
        bool made = false;
        return MakeFresh(folder, role, bare, entry, request, true, object, &made);
      }
    }
  }
  return ObjectError::TableBusy;
}

Store::Found Store::UseExisting(int folder, Role role, std::string_view bare, const std::string& entry,
                                const std::string& text, const struct stat& link, const CreateRequest& request,
                                Object** object, bool* existed, ObjectError* error) {
  Description desc;
  DecodeDescription(text, &desc);
  const std::string state = StateEntry(desc.id);
  int fd = OpenState(folder, state);
  struct stat st{};
  // The state file is the name's only when its maker made both.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != link.st_uid)) {
    close(fd);
    fd = -1;
  }
  bool dead = fd < 0 || LockByte(fd, 0, F_WRLCK);
  if (!dead) {
    // It lives: a write lock on byte 0 is held only for a moment by a
    // closer or a maker; one held longer is someone who does not let go.
    const auto until = std::chrono::steady_clock::now() + kHoldWait;
    while (!LockByte(fd, 0, F_RDLCK)) {
      if (std::chrono::steady_clock::now() >= until) {
        close(fd);
        // Nobody else holds the object (a write lock excludes holders), and
        // whoever keeps it locked does not let go: a trusted creator puts an
        // object of its own in the name's place.
        if (request.create && role == Role::Trusted) return Found::Replace;
        *error = ObjectError::TableBusy;
        return Found::Fail;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  auto fail = [&](ObjectError why) {
    if (fd >= 0) close(fd);
    *error = why;
    return Found::Fail;
  };
  // After the lock: a name removed or replaced meanwhile is never used.
  if (!StillReads(folder, entry, text, link)) {
    if (fd >= 0) close(fd);
    return Found::Retry;
  }
  bool fresh = false;
  if (dead) {
    if (fd >= 0 && request.create && FitsRequest(desc, request)) {
      fresh = true;  // made anew in place, below
    } else if (MayRemove(folder, role, link)) {
      unlinkat(folder, entry.c_str(), 0);
      if (fd >= 0 && SameFile(folder, state, fd)) unlinkat(folder, state.c_str(), 0);
      if (fd >= 0) close(fd);
      return Found::Retry;
    } else if (!request.create) {
      return fail(ObjectError::NotFound);
    } else {
      return fail(desc.kind != request.kind ? ObjectError::WrongKind : ObjectError::SystemError);
    }
  } else if (desc.kind != request.kind) {
    return fail(ObjectError::WrongKind);
  }
  auto* o = new Object;
  o->store = this;
  o->desc = desc;
  o->folder = folder;
  o->entry = entry;
  o->text = text;
  o->owner = link.st_uid;
  o->lockFd = fd;
  o->device = st.st_dev;
  o->inode = st.st_ino;
  o->handles = 1;
  if (fresh && st.st_uid == geteuid()) fchmod(fd, StateMode(role == Role::Session));
  if (fresh && desc.kind == Kind::Section) {
    // The data of the new object reads as zeros before anyone else sees it.
    if (ftruncate(fd, kStatePage) != 0 || ftruncate(fd, static_cast<off_t>(kStatePage + desc.size)) != 0) {
      o->lockFd = -1;
      FreeObject(o);
      return fail(ObjectError::SystemError);
    }
  }
  o->header = MapHeader(fd);
  if (!o->header) {
    FreeObject(o);
    *error = ObjectError::SystemError;
    return Found::Fail;
  }
  if (fresh) {
    InitHeader(o->header, bare, request.count);
    LockByte(fd, 0, F_RDLCK);  // the write lock becomes the holder's read lock
  }
  Register(o);
  if (fresh && request.kind == Kind::Mutex && request.initialOwner) TryTakeMutex(*o, CurrentThreadId());
  *object = o;
  *existed = !fresh;
  return Found::Used;
}

ObjectError Store::MakeFresh(int folder, Role role, std::string_view bare, const std::string& entry,
                             const CreateRequest& request, bool replace, Object** object, bool* made) {
  *made = false;
  const mode_t mode = StateMode(role == Role::Session);
  uint64_t id = 0;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    id = RandomId();
    // A full file system (a member may fill it) is waited out a while: the
    // service's sweep makes room once the member has gone.
    fd = WithRoom([&] { return OpenIn(folder, StateEntry(id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, mode); });
    if (fd < 0 && errno != EEXIST) return ObjectError::SystemError;
  }
  if (fd < 0) return ObjectError::SystemError;
  const std::string state = StateEntry(id);
  auto* o = new Object;
  o->store = this;
  o->desc = DescriptionOf(request, id);
  o->folder = folder;
  o->owner = geteuid();
  o->lockFd = fd;
  o->handles = 1;
  auto undo = [&](ObjectError why) {
    unlinkat(folder, state.c_str(), 0);
    FreeObject(o);
    return why;
  };
  fchmod(fd, mode);  // the creator's umask does not narrow it
  struct stat st{};
  if (fstat(fd, &st) != 0) return undo(ObjectError::SystemError);
  o->device = st.st_dev;
  o->inode = st.st_ino;
  if (ftruncate(fd, static_cast<off_t>(kStatePage + o->desc.size)) != 0 || !LockByte(fd, 0, F_RDLCK))
    return undo(ObjectError::SystemError);
  o->header = MapHeader(fd);
  if (!o->header) return undo(ObjectError::SystemError);
  InitHeader(o->header, bare, request.count);
  if (entry.empty()) {
    unlinkat(folder, state.c_str(), 0);  // unnamed: reached only through handles
  } else {
    o->entry = entry;
    o->text = EncodeDescription(o->desc);
    if (replace) {
      const std::string temporary = "t." + Hex16(RandomId());
      if (WithRoom([&] { return symlinkat(o->text.c_str(), folder, temporary.c_str()); }) != 0)
        return undo(ObjectError::SystemError);
      if (renameat(folder, temporary.c_str(), folder, entry.c_str()) != 0) {
        unlinkat(folder, temporary.c_str(), 0);
        return undo(ObjectError::SystemError);
      }
    } else if (WithRoom([&] { return symlinkat(o->text.c_str(), folder, entry.c_str()); }) != 0) {
      return undo(errno == EEXIST ? ObjectError::None : ObjectError::SystemError);
    }
  }
  Register(o);
  if (request.kind == Kind::Mutex && request.initialOwner) TryTakeMutex(*o, CurrentThreadId());
  *object = o;
  *made = true;
  return ObjectError::None;
}

void Store::AddHandle(Object* object) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  ++object->handles;
}

void Store::ReleaseHandle(Object* object) {
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    if (--object->handles > 0) return;
    auto found = Registry().find(object->desc.id);
    if (found != Registry().end() && found->second == object) Registry().erase(found);
    auto named = HeldNames(global_).find(object->entry);
    if (named != HeldNames(global_).end() && named->second == object) HeldNames(global_).erase(named);
  }
  // The last holder removes the object: its name (when it still reads this
  // object) and its state file. A mutex still owned here stays marked held:
  // the next taker finds it abandoned.
  const int folder = object->folder;
  if (LockByte(object->lockFd, 0, F_WRLCK) && !object->entry.empty()) {
    std::string current;
    if (ReadLink(folder, object->entry, &current) && current == object->text)
      unlinkat(folder, object->entry.c_str(), 0);
    const std::string state = StateEntry(object->desc.id);
    if (SameFile(folder, state, object->lockFd)) unlinkat(folder, state.c_str(), 0);
  }
  FreeObject(object);
}

void Store::RenewAfterFork() {
  for (auto& [id, o] : Registry()) {
    const int fresh = ReopenFile(o->lockFd);
    if (fresh >= 0) {
      dup3(fresh, o->lockFd, O_CLOEXEC);
      close(fresh);
    }
    LockByte(o->lockFd, 0, F_RDLCK);
    new (&o->local) std::mutex();
    o->ownerTid = 0;
    o->recursion = 0;
  }
}

namespace {

// The mutexes a thread owns are let go when it ends, however it ends (it
// returns, calls pthread_exit or is cancelled; the end of the process lets
// everything go anyway): each stays marked held, so that the next taker, in
// this process or another, finds it abandoned.
void AbandonOwnedBy(int32_t tid) {
  // The objects are kept (a handle each) while their headers are written
  // outside the registry's lock: a header's page may wait for room.
  std::vector<Object*> mutexes;
  {
    std::lock_guard<std::mutex> registry(g_registryLock);
    for (const auto& [id, o] : Registry())
      if (o->desc.kind == Kind::Mutex) {
        ++o->handles;
        mutexes.push_back(o);
      }
  }
  for (Object* o : mutexes) {
    bool owned = false;
    {
      std::lock_guard<std::mutex> lock(o->local);
      if (o->ownerTid == tid) {
        owned = true;
        o->ownerTid = 0;
        o->recursion = 0;
        o->header->held.store(1);
        OwnerLock(o->lockFd, F_UNLCK);
        o->header->seq.fetch_add(1);
      }
    }
    if (owned) FutexWakeAll(&o->header->seq);
    o->store->ReleaseHandle(o);
  }
}

struct ThreadEndWatch {
  int32_t tid = 0;
  ~ThreadEndWatch() {
    if (tid != 0) AbandonOwnedBy(tid);
  }
};

void WatchThreadEnd(int32_t tid) {
  thread_local ThreadEndWatch watch;
  watch.tid = tid;
}

}  // namespace

MutexTake TryTakeMutex(Object& o, int32_t tid) {
  std::lock_guard<std::mutex> lock(o.local);
  if (o.ownerTid == tid) {
    if (o.recursion == INT32_MAX) return MutexTake::Failed;
    ++o.recursion;
    return MutexTake::Taken;
  }
  if (o.ownerTid != 0) {
    if (ThreadAlive(CurrentProcess().pid, o.ownerTid)) return MutexTake::Busy;
    // Its owner thread ended: the process's kernel lock passes to this thread.
    o.ownerTid = tid;
    o.recursion = 1;
    o.header->held.store(1);
    o.header->seq.fetch_add(1);
    WatchThreadEnd(tid);
    return MutexTake::Abandoned;
  }
  if (!OwnerLock(o.lockFd, F_WRLCK)) return MutexTake::Busy;
  const bool abandoned = o.header->held.exchange(1) != 0;
  o.ownerTid = tid;
  o.recursion = 1;
  o.header->seq.fetch_add(1);
  WatchThreadEnd(tid);
  return abandoned ? MutexTake::Abandoned : MutexTake::Taken;
}

ObjectError GiveMutex(Object& o, int32_t tid) {
  {
    std::lock_guard<std::mutex> lock(o.local);
    if (o.ownerTid != tid || o.recursion <= 0) return ObjectError::NotOwner;
    if (--o.recursion > 0) return ObjectError::None;
    o.ownerTid = 0;
    o.header->held.store(0);
    OwnerLock(o.lockFd, F_UNLCK);
    o.header->seq.fetch_add(1);
  }
  FutexWakeAll(&o.header->seq);
  return ObjectError::None;
}

int MutexOwnerPid(Object& o) {
  {
    std::lock_guard<std::mutex> lock(o.local);
    if (o.ownerTid != 0) return CurrentProcess().pid;
  }
  // Another process owns it when the kernel refuses this process the lock;
  // a lock of an open file description (a member's, never the store's) names
  // no pid.
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 1;
  l.l_len = 1;
  if (fcntl(o.lockFd, F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return 0;
  return l.l_pid > 0 ? l.l_pid : -1;
}

}  // namespace plat::ipc

namespace plat {

OwnerOnlyObjects::OwnerOnlyObjects() { ++ipc::t_ownerOnly; }
OwnerOnlyObjects::~OwnerOnlyObjects() { --ipc::t_ownerOnly; }

}  // namespace plat
