// Uses the machine's named objects in a process of its own, optionally as
// another user, and prints what happened. Started by the cross-process tests
// with the runtime root of their choosing.
//   object_probe [--as UID:GID] use NAME
//       creates and opens a Global event, mutex and mapping NAME and a Local
//       event, then closes them: "ok" (exit 0) or the error (exit 2)
//   object_probe [--as UID:GID] serve NAME
//       holds a Global event, a mapping (first byte 0x5A) and a file lock NAME
//       and a message queue; prints the queue's socket path, then waits until
//       its standard input ends
//   object_probe [--as UID:GID] reach NAME SOCKET
//       tries the objects that `serve` holds and the socket; prints
//       "event:<ok|refused> mapping:<..> lock:<..> socket:<..>"
//   object_probe [--as UID:GID] keep NAME
//       holds a Global manual-reset event NAME and prints "ready"; for each
//       line of its standard input makes and ends an event NAME-step, then
//       prints "intact:<0|1> signaled:<0|1>" of the event it holds; ends
//       with its standard input
//   object_probe [--as UID:GID] churn NAME
//       until its standard input ends, makes, opens, signals, waits on and
//       ends Global events, semaphores, mutexes and mappings NAME.* on two
//       threads, every wait with a time limit, while a third thread waits
//       without a limit on an event that the steps set ("ready" once they
//       have made their objects); then makes, sets and
//       takes one more event: "ok" (exit 0) when that worked within 10
//       seconds, else the error (exit 2)
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plat/file_lock.h"
#include "plat/runtime.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "plat/window.h"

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
  const auto lockFile = plat::runtime::GlobalFolder() / "locks" / (name + ".lock");
  const bool lockOk = !lock.Held() && access(lockFile.c_str(), R_OK | W_OK) == 0;
  auto word = [](bool ok) { return ok ? "ok" : "refused"; };
  std::printf("event:%s mapping:%s lock:%s socket:%s\n", word(eventOk), word(mappingOk), word(lockOk),
              word(Connect(socket)));
  return 0;
}

int Keep(const std::string& name) {
  plat::Event event = plat::Event::Create("Global\\" + name, true, false);
  if (!event.Valid()) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
    if (c != '\n') continue;
    plat::Event::Create("Global\\" + name + "-step", true, false);
    std::printf("intact:%d signaled:%d\n", event.Intact(), plat::Wait(event, 0) == plat::WaitStatus::Signaled);
    std::fflush(stdout);
  }
  return 0;
}

// Whatever the objects' entries say, each step ends; failures are expected
// when another process writes the table.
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
  if (argc - first == 2 && std::strcmp(argv[first], "keep") == 0) return Keep(argv[first + 1]);
  if (argc - first == 2 && std::strcmp(argv[first], "churn") == 0) return Churn(argv[first + 1]);
  std::fprintf(stderr, "usage: object_probe [--as UID:GID] use NAME | serve NAME | reach NAME SOCKET | keep NAME | churn NAME\n");
  return 3;
}
