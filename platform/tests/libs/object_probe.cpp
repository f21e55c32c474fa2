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
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
  std::fprintf(stderr, "usage: object_probe [--as UID:GID] use NAME | serve NAME | reach NAME SOCKET\n");
  return 3;
}
