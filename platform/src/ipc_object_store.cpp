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
#include <unordered_set>
#include <vector>

#include "ipc_file_mapping.h"
#include "ipc_futex.h"
#include "ipc_process.h"
#include "nocase.h"
#include "plat/runtime.h"

namespace plat::ipc {
namespace {

// Tries of one create-or-open against names that change under it.
constexpr int kAttachTries = 64;
// How long an opener waits for a write lock on byte 0 to go (a closer that
// checks whether it is the last holder keeps one for a few system calls).
constexpr auto kHoldWait = std::chrono::milliseconds(1000);
// A state file without a name younger than this may be a creator's that has
// not made its name yet: the sweep leaves it.
constexpr time_t kLeftoverAgeS = 10;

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

// Opens a state file for reading and writing: a regular file, and never one
// this process holds already (a second name linked to it is no object; and a
// second descriptor of a held file, once closed, would drop the process's
// owner lock on it). The file is pinned by a path descriptor, whose close
// drops no lock, while it is checked.
int OpenState(int folder, const std::string& entry) {
  const int path = OpenIn(folder, entry.c_str(), O_PATH);
  if (path < 0) return -1;
  struct stat st{};
  int fd = -1;
  if (fstat(path, &st) == 0 && S_ISREG(st.st_mode) && !HoldsFile(st)) fd = ReopenFile(path);
  close(path);
  return fd;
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
  // A machine folder that another user owns is theirs to empty and refill: not used.
  if (global && !runtime::CheckGlobalFolder()) {
    *error = ObjectError::SystemError;
    return nullptr;
  }
  const auto path = global ? runtime::GlobalFolder() : runtime::SessionFolder();
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    *error = ObjectError::SystemError;
    return nullptr;
  }
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
  store = new Store(folder, global);  // never destroyed: handles outlive statics
  return store;
}

Store::Store(int folder, bool global) : folder_(folder), global_(global) {
  struct stat st{};
  if (fstat(folder, &st) == 0) folderOwner_ = st.st_uid;
  machineOwner_ = folderOwner_;
  if (global && stat(runtime::MachineRoot().c_str(), &st) == 0) machineOwner_ = st.st_uid;
  if (global_ && TrustedOwner(geteuid())) SweepLeftovers();
}

void Store::RemoveEntry(const std::string& entry, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(folder_, entry.c_str(), 0);
    return;
  }
  // A folder with entries (that its maker alone may list, perhaps) is moved
  // aside under a name that is no object's: its contents are its maker's.
  if (unlinkat(folder_, entry.c_str(), AT_REMOVEDIR) != 0)
    renameat(folder_, entry.c_str(), folder_, ("x." + Hex16(RandomId())).c_str());
}

bool Store::TrustedOwner(uid_t uid) const { return uid == 0 || uid == folderOwner_ || uid == machineOwner_; }

bool Store::MayRemove(const struct stat& entry) const {
  const uid_t me = geteuid();
  return !global_ || me == 0 || entry.st_uid == me || folderOwner_ == me;
}

void Store::Register(Object* object) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  Registry()[object->desc.id] = object;
  if (!object->entry.empty()) HeldNames(global_)[object->entry] = object;
}

ObjectError Store::Attach(std::string_view bare, const CreateRequest& request, Object** object, bool* existed) {
  std::lock_guard<std::mutex> attaching(g_attachLocks[global_ ? 1 : 0]);
  *existed = false;
  if (bare.empty()) {
    bool made = false;
    return MakeFresh(bare, {}, request, false, object, &made);
  }
  const std::string entry = NameEntry(bare);
  const bool trustedCreate = global_ && request.create && TrustedOwner(geteuid());
  // A name of an object this process holds changes only by its own maker,
  // when nobody else may remove or replace it: in the user's own session
  // folder, and in the machine's for a trusted owner (nobody replaces a
  // trusted owner's names). Elsewhere the name is read again below.
  if (!global_ || TrustedOwner(geteuid())) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    auto found = HeldNames(global_).find(entry);
    // A creator never takes an object that another made under its name.
    if (found != HeldNames(global_).end() && (!trustedCreate || TrustedOwner(found->second->owner))) {
      if (found->second->desc.kind != request.kind) return ObjectError::WrongKind;
      ++found->second->handles;
      *object = found->second;
      *existed = true;
      return ObjectError::None;
    }
  }
  for (int attempt = 0; attempt < kAttachTries; ++attempt) {
    std::string text;
    struct stat link{};
    if (fstatat(folder_, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return ObjectError::SystemError;
      if (!request.create) return ObjectError::NotFound;
      bool made = false;
      const ObjectError result = MakeFresh(bare, entry, request, false, object, &made);
      if (result != ObjectError::None || made) return result;
      continue;  // another process made the name meanwhile
    }
    Description desc;
    const bool isObject = S_ISLNK(link.st_mode) && ReadLink(folder_, entry, &text) && DecodeDescription(text, &desc);
    // A trusted creator never uses what another made under its name: its own
    // object takes the name in one step.
    if (trustedCreate && !TrustedOwner(link.st_uid)) {
      // A folder cannot be renamed over: it goes first.
      if (S_ISDIR(link.st_mode)) RemoveEntry(entry, link);
      bool made = false;
      return MakeFresh(bare, entry, request, true, object, &made);
    }
    if (!isObject) {
      if (!request.create) return ObjectError::NotFound;
      if (!MayRemove(link)) return ObjectError::WrongKind;
      RemoveEntry(entry, link);
      continue;
    }
    {
      // This process holds the object already: the name still reads it, so it lives.
      std::lock_guard<std::mutex> lock(g_registryLock);
      auto found = Registry().find(desc.id);
      if (found != Registry().end() && found->second->text == text && found->second->entry == entry) {
        if (desc.kind != request.kind) return ObjectError::WrongKind;
        ++found->second->handles;
        *object = found->second;
        *existed = true;
        return ObjectError::None;
      }
    }
    ObjectError error = ObjectError::None;
    switch (UseExisting(bare, entry, text, link, request, object, existed, &error)) {
      case Found::Used: return ObjectError::None;
      case Found::Fail: return error;
      case Found::Retry: break;
      case Found::Replace: {
        bool made = false;
        return MakeFresh(bare, entry, request, true, object, &made);
      }
    }
  }
  return ObjectError::TableBusy;
}

Store::Found Store::UseExisting(std::string_view bare, const std::string& entry, const std::string& text,
                                const struct stat& link, const CreateRequest& request, Object** object,
                                bool* existed, ObjectError* error) {
  Description desc;
  DecodeDescription(text, &desc);
  const std::string state = StateEntry(desc.id);
  int fd = OpenState(folder_, state);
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
        if (request.create && global_ && TrustedOwner(geteuid())) return Found::Replace;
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
  if (!StillReads(folder_, entry, text, link)) {
    if (fd >= 0) close(fd);
    return Found::Retry;
  }
  bool fresh = false;
  if (dead) {
    if (fd >= 0 && request.create && FitsRequest(desc, request)) {
      fresh = true;  // made anew in place, below
    } else if (MayRemove(link)) {
      unlinkat(folder_, entry.c_str(), 0);
      if (fd >= 0 && SameFile(folder_, state, fd)) unlinkat(folder_, state.c_str(), 0);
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
  o->entry = entry;
  o->text = text;
  o->owner = link.st_uid;
  o->lockFd = fd;
  o->device = st.st_dev;
  o->inode = st.st_ino;
  o->handles = 1;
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

ObjectError Store::MakeFresh(std::string_view bare, const std::string& entry, const CreateRequest& request,
                             bool replace, Object** object, bool* made) {
  *made = false;
  const mode_t mode = global_ ? 0660 : 0600;
  uint64_t id = 0;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    id = RandomId();
    fd = OpenIn(folder_, StateEntry(id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, mode);
    if (fd < 0 && errno != EEXIST) return ObjectError::SystemError;
  }
  if (fd < 0) return ObjectError::SystemError;
  const std::string state = StateEntry(id);
  auto* o = new Object;
  o->store = this;
  o->desc = DescriptionOf(request, id);
  o->owner = geteuid();
  o->lockFd = fd;
  o->handles = 1;
  auto undo = [&](ObjectError why) {
    unlinkat(folder_, state.c_str(), 0);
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
    unlinkat(folder_, state.c_str(), 0);  // unnamed: reached only through handles
  } else {
    o->entry = entry;
    o->text = EncodeDescription(o->desc);
    if (replace) {
      const std::string temporary = "t." + Hex16(RandomId());
      if (symlinkat(o->text.c_str(), folder_, temporary.c_str()) != 0) return undo(ObjectError::SystemError);
      if (renameat(folder_, temporary.c_str(), folder_, entry.c_str()) != 0) {
        unlinkat(folder_, temporary.c_str(), 0);
        return undo(ObjectError::SystemError);
      }
    } else if (symlinkat(o->text.c_str(), folder_, entry.c_str()) != 0) {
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
  if (LockByte(object->lockFd, 0, F_WRLCK) && !object->entry.empty()) {
    std::string current;
    if (ReadLink(folder_, object->entry, &current) && current == object->text)
      unlinkat(folder_, object->entry.c_str(), 0);
    const std::string state = StateEntry(object->desc.id);
    if (SameFile(folder_, state, object->lockFd)) unlinkat(folder_, state.c_str(), 0);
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

// Removes what no one holds and no trusted owner made: names that are no
// object, whose state file is missing, another's, closed to the group or held
// by nobody; and state files of no name that nobody holds.
void Store::SweepLeftovers() {
  const int listing = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    if (listing >= 0) close(listing);
    return;
  }
  std::vector<std::string> names, states;
  while (dirent* d = readdir(dir)) {
    if (std::strncmp(d->d_name, "n.", 2) == 0) names.emplace_back(d->d_name);
    if (std::strncmp(d->d_name, "o.", 2) == 0) states.emplace_back(d->d_name);
  }
  closedir(dir);
  std::unordered_set<std::string> named;
  auto unusedFile = [&](int fd, uid_t owner) {
    struct stat st{};
    return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 0060) != 0060 ||
           LockByte(fd, 0, F_WRLCK);
  };
  for (const std::string& entry : names) {
    struct stat link{};
    std::string text;
    Description desc;
    if (fstatat(folder_, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || TrustedOwner(link.st_uid)) {
      if (S_ISLNK(link.st_mode) && ReadLink(folder_, entry, &text) && DecodeDescription(text, &desc))
        named.insert(StateEntry(desc.id));
      continue;
    }
    bool remove = !S_ISLNK(link.st_mode) || !ReadLink(folder_, entry, &text) || !DecodeDescription(text, &desc);
    if (!remove) {
      const int fd = OpenState(folder_, StateEntry(desc.id));
      remove = fd < 0 || unusedFile(fd, link.st_uid);
      if (fd >= 0) close(fd);
    }
    if (remove)
      RemoveEntry(entry, link);
    else
      named.insert(StateEntry(desc.id));
  }
  const time_t now = time(nullptr);
  for (const std::string& state : states) {
    struct stat st{};
    if (named.count(state) || fstatat(folder_, state.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        TrustedOwner(st.st_uid) || now - st.st_ctime < kLeftoverAgeS)
      continue;
    const int fd = S_ISREG(st.st_mode) ? OpenState(folder_, state) : -1;
    if (fd < 0 || LockByte(fd, 0, F_WRLCK)) RemoveEntry(state, st);
    if (fd >= 0) close(fd);
  }
}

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
    return MutexTake::Abandoned;
  }
  if (!OwnerLock(o.lockFd, F_WRLCK)) return MutexTake::Busy;
  const bool abandoned = o.header->held.exchange(1) != 0;
  o.ownerTid = tid;
  o.recursion = 1;
  o.header->seq.fetch_add(1);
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
