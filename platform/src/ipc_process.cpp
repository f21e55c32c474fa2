#include "ipc_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat::ipc {

namespace {

// The fields of /proc/<pid>/stat after the command ("state ppid ..."), in
// `text`; nullptr when the process is not there or the file is unreadable.
const char* StatFields(int32_t pid, char (&text)[1024]) {
  if (pid <= 0) return nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return nullptr;
  text[n] = '\0';
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
  const char* p = std::strrchr(text, ')');
  return p && p[1] == ' ' ? p + 2 : nullptr;
}

bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

uint64_t ProcessStartTime(int32_t pid) {
  char text[1024];
  const char* p = StatFields(pid, text);
  if (!p || Ended(p[0])) return 0;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  return p ? std::strtoull(p, nullptr, 10) : 0;
}

bool ProcessAlive(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  if (kill(process.pid, 0) != 0 && errno == ESRCH) return false;
  return ProcessStartTime(process.pid) == process.start;
}

bool ProcessGone(int32_t pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char text[1024];
  const char* p = StatFields(pid, text);
  return p && Ended(p[0]);
}

bool ThreadAlive(int32_t pid, int32_t tid) {
  return syscall(SYS_tgkill, pid, tid, 0) == 0 || errno != ESRCH;
}

namespace {

// The identities are asked for on every message: kept per process and thread,
// and forgotten in the child of a fork.
std::atomic<int32_t> g_pid{0};     // set after g_start
std::atomic<uint64_t> g_start{0};
thread_local int32_t t_tid = 0;
thread_local int32_t t_tidOfPid = 0;

void ForgetAfterFork() {
  g_pid.store(0);
  t_tid = 0;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetAfterFork) == 0;
  (void)registered;
  int32_t pid = g_pid.load(std::memory_order_acquire);
  if (pid == 0) {
    pid = getpid();
    g_start.store(ProcessStartTime(pid), std::memory_order_relaxed);
    g_pid.store(pid, std::memory_order_release);
  }
  return ProcessIdentity{pid, g_start.load(std::memory_order_relaxed)};
}

int32_t CurrentThreadId() {
  int32_t pid = CurrentProcess().pid;
  if (t_tid == 0 || t_tidOfPid != pid) {
    t_tid = static_cast<int32_t>(syscall(SYS_gettid));
    t_tidOfPid = pid;
  }
  return t_tid;
}

}  // namespace plat::ipc
