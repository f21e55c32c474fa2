// Uses the machine's named objects in a process of its own, optionally as
// another user, and prints what happened. Started by the cross-process tests
// with the runtime root of their choosing.
//   object_probe [--as UID:GID] use NAME
//       creates and opens a Global event, mutex and mapping NAME and a Local
//       event, takes the Global lock NAME, then closes them: "ok" (exit 0)
//       or the error (exit 2)
//   object_probe [--as UID:GID] serve NAME
//       holds a Global event, a mapping (first byte 0x5A) and a file lock NAME
//       and a message queue; prints the queue's socket path, then waits until
//       its standard input ends
//   object_probe [--as UID:GID] reach NAME SOCKET
//       tries the objects that `serve` holds and the socket; prints
//       "event:<ok|refused> mapping:<..> lock:<..> socket:<..>"
//   object_probe [--as UID:GID] churn NAME
//       until its standard input ends, makes, opens, signals, waits on and
//       ends Global events, semaphores, mutexes and mappings NAME.* on two
//       threads, every wait with a time limit, while a third thread waits
//       without a limit on an event that the steps set ("ready" once they
//       have made their objects); then makes, sets and
//       takes one more event: "ok" (exit 0) when that worked within 10
//       seconds, else the error (exit 2)
//   object_probe [--as UID:GID] hold NAME
//       creates Global NAME.event (auto-reset), NAME.mutex, NAME.sem (0 of
//       4) and NAME.map (4096 bytes); prints "made:<one 0|1 per object:
//       existed> owner:<mine|other>" (whose the names and state files are);
//       for each line "check" of its standard input waits (10 s at most)
//       for the event, the mutex and the semaphore and reads the mapping's
//       first byte (0x5A): "ok" or what failed; ends with its standard input
//   object_probe [--as UID:GID] client NAME
//       opens what `hold` made, sets the event, takes and gives the mutex,
//       releases the semaphore, writes 0x5A into the mapping: "ok" or what failed
//   object_probe [--as UID:GID] attack KIND NAME
//       acts as a member of the folder's group against NAME.*; KIND is one of
//       squat (the objects made first, of the right kinds), wrongkind (of
//       other kinds), links (links, files and folders in place of the names:
//       refused in the trusted users' folder, made in the group's),
//       forge (bytes of the state files written, the mapping's cut, the
//       mutex's owner lock taken), random (random stores into every state
//       file and random entries, again and again); prints "ready" and holds
//       what it made until its standard input ends
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plat/file_lock.h"
#include "plat/runtime.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "../ipc/store_files.h"

namespace {

bool BecomeUser(const char* spec) {
  unsigned uid = 0, gid = 0;
  if (std::sscanf(spec, "%u:%u", &uid, &gid) != 2) return false;
  const gid_t group = gid;
  return setgroups(1, &group) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

int Use(const std::string& name) {
  plat::ObjectError error = plat::ObjectError::None;
  plat::Event event = plat::Event::Create("Global\\" + name + ".event", true, false, nullptr, &error);
  if (event.Valid()) {
    plat::Event opened = plat::Event::Open("Global\\" + name + ".event", &error);
    if (opened.Valid() && opened.Set()) error = plat::ObjectError::None;
  }
  if (error == plat::ObjectError::None) {
    plat::Mutex mutex = plat::Mutex::Create("Global\\" + name + ".mutex", true, nullptr, &error);
    if (mutex.Valid() && !mutex.Release()) error = plat::ObjectError::NotOwner;
  }
  if (error == plat::ObjectError::None) {
    plat::SharedMemory memory = plat::SharedMemory::Create("Global\\" + name + ".mapping", 4096, nullptr, &error);
    if (memory.Valid() && memory.Map(0, &error)) static_cast<char*>(memory.Data())[0] = 1;
  }
  if (error == plat::ObjectError::None) plat::Event::Create(name + ".local", true, false, nullptr, &error);
  std::string why;
  if (error == plat::ObjectError::None && !plat::FileLock::TryAcquire("Global\\" + name, plat::FileLock::Reach::Group, &why).Held()) {
    std::printf("lock: %s\n", why.c_str());
    return 2;
  }
  std::printf("%s\n", error == plat::ObjectError::None ? "ok" : plat::ToString(error));
  return error == plat::ObjectError::None ? 0 : 2;
}

int Serve(const std::string& name) {
  plat::ObjectError error = plat::ObjectError::None;
  plat::Event event = plat::Event::Create("Global\\" + name, true, false, nullptr, &error);
  plat::SharedMemory memory = plat::SharedMemory::Create("Global\\" + name + ".mapping", 4096, nullptr, &error);
  if (!event.Valid() || !memory.Map()) {
    std::printf("%s\n", plat::ToString(error));
    return 2;
  }
  static_cast<char*>(memory.Data())[0] = 0x5A;
  plat::FileLock lock = plat::FileLock::TryAcquire("Global\\" + name);
  plat::Message message;
  plat::PeekMessage(&message);  // makes this thread's queue
  const auto socket = plat::runtime::SessionFolder() / ("queue-" + std::to_string(gettid()));
  if (!lock.Held() || access(socket.c_str(), F_OK) != 0) {
    std::printf("no lock or queue\n");
    return 2;
  }
  std::printf("%s\n", socket.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

bool Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

int Reach(const std::string& name, const std::string& socket) {
  plat::Event event = plat::Event::Open("Global\\" + name);
  const bool eventOk = event.Valid() && event.Set();
  plat::SharedMemory memory = plat::SharedMemory::Open("Global\\" + name + ".mapping");
  const bool mappingOk = memory.Valid() && memory.Map() && static_cast<char*>(memory.Data())[0] == 0x5A;
  // The holder has the lock: a user who may use it finds it taken, one who may
  // not cannot even open its file. Both fail to take it; the file tells them apart.
  plat::FileLock lock = plat::FileLock::TryAcquire("Global\\" + name);
  const auto lockFile = plat::runtime::GroupFolder() / ("l." + name);
  const bool lockOk = !lock.Held() && access(lockFile.c_str(), R_OK | W_OK) == 0;
  auto word = [](bool ok) { return ok ? "ok" : "refused"; };
  std::printf("event:%s mapping:%s lock:%s socket:%s\n", word(eventOk), word(mappingOk), word(lockOk),
              word(Connect(socket)));
  return 0;
}

// Whatever another process writes into the objects, each step ends;
// failures are expected meanwhile.
void ChurnSteps(const std::string& stem, const plat::Event& watched, const std::atomic<bool>& stop,
                std::atomic<int>& rounds) {
  plat::Event kept = plat::Event::Create(stem + ".kept", false, false);
  for (int i = 0; !stop; ++i, ++rounds) {
    watched.Set();
    const std::string name = stem + "." + std::to_string(i % 4);
    plat::Event event = plat::Event::Create(name + ".event", false, false);
    plat::Event::Open(name + ".event").Set();
    plat::Wait(event, 5);
    plat::Semaphore semaphore = plat::Semaphore::Create(name + ".semaphore", 1, 2);
    if (plat::Wait(semaphore, 5) == plat::WaitStatus::Signaled) semaphore.Release(1);
    plat::Mutex mutex = plat::Mutex::Create(name + ".mutex");
    const plat::WaitStatus locked = mutex.Lock(5);
    if (locked == plat::WaitStatus::Signaled || locked == plat::WaitStatus::Abandoned) mutex.Release();
    plat::SharedMemory memory = plat::SharedMemory::Create(name + ".mapping", 8192);
    if (auto* bytes = static_cast<volatile char*>(memory.Map())) bytes[4096] = static_cast<char>(bytes[100] + 1);
    kept.Set();
    plat::WaitAny({&kept, &event, &semaphore}, 5);
  }
}

int Churn(const std::string& name) {
  std::atomic<bool> stop{false};
  const plat::Event watched = plat::Event::Create("Global\\" + name + ".watched", false, false);
  // Ends when the steps have stopped and set the event once more, or (the
  // event damaged) when a wait fails after they stopped.
  std::thread watcher([&] {
    while (!stop)
      if (plat::Wait(watched) == plat::WaitStatus::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<int> rounds{0};
  std::thread steps[] = {
      std::thread(ChurnSteps, "Global\\" + name + ".a", std::cref(watched), std::cref(stop), std::ref(rounds)),
      std::thread(ChurnSteps, "Global\\" + name + ".b", std::cref(watched), std::cref(stop), std::ref(rounds))};
  while (rounds < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  stop = true;
  for (auto& t : steps) t.join();
  watched.Set();
  watcher.join();
  // The table serves again once nobody writes it any more.
  plat::ObjectError error = plat::ObjectError::None;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    plat::Event event = plat::Event::Create("Global\\" + name + ".final" + std::to_string(round), false, false,
                                            nullptr, &error);
    if (event.Valid() && event.Set() && plat::Wait(event, 0) == plat::WaitStatus::Signaled) {
      std::printf("ok\n");
      return 0;
    }
  }
  std::printf("%s\n", plat::ToString(error));
  return 2;
}

const char* const kHeld[] = {".event", ".mutex", ".sem", ".map"};

// Whether `entry` of the machine folder and the file its text names are this process's user's.
bool Mine(const std::string& entry) {
  const auto folder = plat::runtime::GlobalFolder();
  struct stat link{}, state{};
  char text[128];
  const ssize_t n = readlink((folder / entry).c_str(), text, sizeof text - 1);
  if (n <= 0 || lstat((folder / entry).c_str(), &link) != 0) return false;
  const std::string t(text, static_cast<size_t>(n));
  const size_t colon = t.find(':');
  return colon != std::string::npos && lstat((folder / ("o." + t.substr(colon + 1))).c_str(), &state) == 0 &&
         link.st_uid == geteuid() && state.st_uid == geteuid();
}

int Hold(const std::string& name) {
  const std::string g = "Global\\" + name;
  plat::ObjectError error = plat::ObjectError::None;
  bool existed[4] = {true, true, true, true};
  plat::Event event = plat::Event::Create(g + ".event", false, false, &existed[0], &error);
  plat::Mutex mutex = plat::Mutex::Create(g + ".mutex", false, &existed[1], &error);
  plat::Semaphore semaphore = plat::Semaphore::Create(g + ".sem", 0, 4, &existed[2], &error);
  plat::SharedMemory memory = plat::SharedMemory::Create(g + ".map", 4096, &existed[3], &error);
  if (!event.Valid() || !mutex.Valid() || !semaphore.Valid() || !memory.Valid() || !memory.Map()) {
    std::printf("failed:%s\n", plat::ToString(error));
    return 2;
  }
  bool mine = true;
  for (const char* suffix : kHeld) mine = mine && Mine("n." + name + suffix);
  std::printf("made:%d%d%d%d owner:%s\n", existed[0], existed[1], existed[2], existed[3], mine ? "mine" : "other");
  std::fflush(stdout);
  std::string line;
  char c;
  while (read(0, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const char* failed = nullptr;
    const plat::WaitStatus locked = mutex.Lock(10000);
    if (plat::Wait(event, 10000) != plat::WaitStatus::Signaled) failed = "event";
    else if (locked != plat::WaitStatus::Signaled && locked != plat::WaitStatus::Abandoned) failed = "mutex";
    else if (!mutex.Release()) failed = "release";
    else if (plat::Wait(semaphore, 10000) != plat::WaitStatus::Signaled) failed = "semaphore";
    else if (static_cast<volatile char*>(memory.Data())[0] != 0x5A) failed = "mapping";
    std::printf("%s\n", failed ? failed : "ok");
    std::fflush(stdout);
    line.clear();
  }
  return 0;
}

int Client(const std::string& name) {
  const std::string g = "Global\\" + name;
  plat::ObjectError error = plat::ObjectError::None;
  plat::Event event = plat::Event::Open(g + ".event", &error);
  plat::Mutex mutex = plat::Mutex::Open(g + ".mutex", &error);
  plat::Semaphore semaphore = plat::Semaphore::Open(g + ".sem", &error);
  plat::SharedMemory memory = plat::SharedMemory::Open(g + ".map", &error);
  const char* failed = nullptr;
  if (!event.Valid() || !mutex.Valid() || !semaphore.Valid() || !memory.Valid()) {
    failed = plat::ToString(error);
  } else {
    const plat::WaitStatus locked = mutex.Lock(10000);
    plat::ObjectError released = plat::ObjectError::None;
    if (locked != plat::WaitStatus::Signaled && locked != plat::WaitStatus::Abandoned) failed = "mutex";
    else if (!mutex.Release()) failed = "release";
    else if (!semaphore.Release(1, nullptr, &released) && released != plat::ObjectError::LimitExceeded)
      failed = "semaphore";
    else if (!memory.Map()) failed = "map";
    else if (!event.Set()) failed = "event";
    if (!failed) static_cast<volatile char*>(memory.Data())[0] = 0x5A;
  }
  std::printf("%s\n", failed ? failed : "ok");
  return failed ? 2 : 0;
}

// The state file that the name `bare` reads, opened for writing; -1 when none.
int OpenState(const std::string& bare) {
  const auto file = plat::testing::StateFile(plat::runtime::GlobalFolder(), bare);
  return file.empty() ? -1 : open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

void WaitForEnd() {
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int Attack(const std::string& kind, const std::string& name) {
  const std::string g = "Global\\" + name;
  const auto folder = plat::runtime::GlobalFolder();
  if (kind == "squat") {
    plat::Event event = plat::Event::Create(g + ".event", false, true);
    plat::Mutex mutex = plat::Mutex::Create(g + ".mutex", true);
    plat::Semaphore semaphore = plat::Semaphore::Create(g + ".sem", 4, 4);
    plat::SharedMemory memory = plat::SharedMemory::Create(g + ".map", 4096);
    if (!event.Valid() || !mutex.Valid() || !semaphore.Valid() || !memory.Valid()) return 2;
    WaitForEnd();
    return 0;
  }
  if (kind == "wrongkind") {
    plat::Mutex mutex = plat::Mutex::Create(g + ".event", true);
    plat::Event event = plat::Event::Create(g + ".mutex", true, true);
    plat::SharedMemory memory = plat::SharedMemory::Create(g + ".sem", 4096);
    plat::Semaphore semaphore = plat::Semaphore::Create(g + ".map", 1, 1);
    if (!event.Valid() || !mutex.Valid() || !semaphore.Valid() || !memory.Valid()) return 2;
    WaitForEnd();
    return 0;
  }
  if (kind == "links") {
    // A link that is no description, one to a state file that is not there,
    // a folder with a file in it that only the member may list, and a plain
    // file: in place of the four names. The trusted users' folder takes none
    // of them; the group's, where the member may write, takes them all.
    const std::string entries[] = {"n." + name + ".event", "n." + name + ".mutex", "n." + name + ".sem",
                                   "n." + name + ".map"};
    auto put = [&](const std::filesystem::path& at) {
      bool made = symlink("/etc/passwd", (at / entries[0]).c_str()) == 0;
      made = symlink("m:00000000000000aa", (at / entries[1]).c_str()) == 0 && made;
      made = mkdir((at / entries[2]).c_str(), 0700) == 0 && made;
      const int inside = open((at / entries[2] / "kept").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      made = inside >= 0 && made;
      if (inside >= 0) close(inside);
      const int fd = open((at / entries[3]).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
      made = fd >= 0 && made;
      if (fd >= 0) close(fd);
      // And a name of the member's that leads to a state file it made.
      const int state = open((at / "o.00000000000000bb").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0660);
      if (state >= 0) close(state);
      return made && state >= 0;
    };
    // The group's folder exists once somebody used it.
    plat::FileLock::TryAcquire("Global\\" + name + ".made");
    if (put(folder) || !put(plat::runtime::GroupFolder())) return 2;
    WaitForEnd();
    return 0;
  }
  if (kind == "forge") {
    std::vector<int> fds;
    for (const char* suffix : kHeld) fds.push_back(OpenState(name + suffix));
    for (int fd : fds)
      if (fd < 0) return 2;
    // Every header byte set: magic, futex word, count, held flag and name.
    const std::vector<uint8_t> ones(4096, 0xFF);
    for (int fd : fds)
      if (pwrite(fd, ones.data(), ones.size(), 0) != 4096) return 2;
    const int32_t counts[] = {-7, INT32_MAX};
    if (pwrite(fds[2], &counts[1], 4, 8) != 4 || pwrite(fds[0], &counts[0], 4, 8) != 4) return 2;
    if (ftruncate(fds[3], 0) != 0) return 2;
    // The mutex's owner lock, and the byte of every holder's lock over the
    // rest: a member may hold a mutex while it lives.
    if (!plat::testing::LockBytes(fds[1], 1, 2)) return 2;
    WaitForEnd();
    return 0;
  }
  if (kind == "linger") {
    // Holds the creator's objects as their holder would, and when asked (once
    // the creator has ended) keeps their state files locked from everyone.
    std::vector<int> fds;
    for (const char* suffix : kHeld) fds.push_back(plat::testing::HoldStateFile(folder, name + suffix));
    for (int fd : fds)
      if (fd < 0) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
      if (c != '\n') continue;
      bool locked = false;
      for (int tries = 0; tries < 2000 && !locked; ++tries) {
        locked = true;
        for (int fd : fds) locked = plat::testing::LockBytes(fd, 0, 1) && locked;
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::printf("%s\n", locked ? "locked" : "refused");
      std::fflush(stdout);
    }
    return 0;
  }
  if (kind == "random") {
    std::atomic<bool> stop{false};
    std::thread storer([&] {
      std::mt19937 random(static_cast<unsigned>(getpid()));
      while (!stop) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) break;
        std::vector<std::string> states;
        while (dirent* d = readdir(dir))
          if (std::strncmp(d->d_name, "o.", 2) == 0) states.emplace_back(d->d_name);
        closedir(dir);
        for (const std::string& state : states) {
          const int fd = open((folder / state).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
          if (fd < 0) continue;
          const uint32_t value = random();
          const off_t at = random() % 8192;
          const uint32_t what = random() % 8;
          [[maybe_unused]] long done = 0;
          if (what == 0) done = ftruncate(fd, random() % 8192);
          else if (what == 1) done = plat::testing::LockBytes(fd, random() % 3, 1);
          else done = pwrite(fd, &value, sizeof value, at & ~off_t{3});
          close(fd);
        }
        // Names of its own where it may make them (the group's folder), and
        // tries where it may not.
        const std::string made = "n." + name + ".r" + std::to_string(random() % 16);
        const std::string text = random() % 2 ? "e0:" + std::to_string(random()) : "s1:00000000000000cc";
        for (const auto& at : {folder, plat::runtime::GroupFolder()}) {
          unlink((at / made).c_str());
          rmdir((at / made).c_str());
          [[maybe_unused]] auto linked = symlink(text.c_str(), (at / made).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    WaitForEnd();
    stop = true;
    storer.join();
    return 0;
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--as") == 0) {
    if (!BecomeUser(argv[2])) {
      std::printf("cannot become %s\n", argv[2]);
      return 3;
    }
    first = 3;
  }
  if (argc - first == 2 && std::strcmp(argv[first], "use") == 0) return Use(argv[first + 1]);
  if (argc - first == 2 && std::strcmp(argv[first], "serve") == 0) return Serve(argv[first + 1]);
  if (argc - first == 3 && std::strcmp(argv[first], "reach") == 0) return Reach(argv[first + 1], argv[first + 2]);
  if (argc - first == 2 && std::strcmp(argv[first], "churn") == 0) return Churn(argv[first + 1]);
  if (argc - first == 2 && std::strcmp(argv[first], "hold") == 0) return Hold(argv[first + 1]);
  if (argc - first == 2 && std::strcmp(argv[first], "client") == 0) return Client(argv[first + 1]);
  if (argc - first == 3 && std::strcmp(argv[first], "attack") == 0) return Attack(argv[first + 1], argv[first + 2]);
  std::fprintf(stderr,
               "usage: object_probe [--as UID:GID] use NAME | serve NAME | reach NAME SOCKET | churn NAME"
               " | hold NAME | client NAME | attack KIND NAME\n");
  return 3;
}
