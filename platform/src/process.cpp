#include "plat/process.h"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "nocase.h"
#include "plat/paths.h"

extern char** environ;

namespace fs = std::filesystem;

namespace plat {
namespace {

constexpr uint32_t kWaitSliceMs = 100;     // longest single sleep of a wait
constexpr uint32_t kFallbackSliceMs = 10;  // polling step where the kernel has no process descriptors

// A failed start's reason, in words and as the system's error number.
void SetError(std::string* error, int* number, std::string text, int code) {
  if (error) *error = std::move(text);
  if (number) *number = code;
}

// A Windows path ("C:\tools\x.exe") is mapped; a Linux path is kept.
fs::path MapPath(const fs::path& path) {
  const std::string text = path.string();
  const bool windows = text.find('\\') != std::string::npos || (text.size() >= 2 && text[1] == ':');
  return windows ? paths::ToLinux(text) : path;
}

bool IsExecutableFile(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked for in the absolute folders of PATH, never in
// the current directory.
fs::path FindProgram(const fs::path& program) {
  if (program.string().find('/') != std::string::npos) return fs::absolute(program);
  const char* env = std::getenv("PATH");
  std::string_view rest(env ? env : "/usr/local/bin:/usr/bin:/bin");
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/' && IsExecutableFile(fs::path(entry) / program)) {
      return fs::path(entry) / program;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

int OpenProcessDescriptor(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Programs keep their Windows names without ".exe" here: "fwupdater.exe" runs
// "fwupdater" when there is no file with the extension.
fs::path WithoutExe(const fs::path& program) {
  const std::string name = program.filename().string();
  if (name.size() > 4 && detail::EqualNoCase(std::string_view(name).substr(name.size() - 4), ".exe")) {
    return program.parent_path() / name.substr(0, name.size() - 4);
  }
  return {};
}

}  // namespace

Process::~Process() {
  if (Valid() && !reaped_) TryReap();
  if (pidfd_ >= 0) ::close(pidfd_);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      exitCode_(std::exchange(other.exitCode_, kStillActive)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exitCode_ = std::exchange(other.exitCode_, kStillActive);
  }
  return *this;
}

Process Process::Start(const Options& options, std::string* error, int* errorNumber) {
  Process process;
  if (options.program.empty()) {
    SetError(error, errorNumber, "no program given", EINVAL);
    return process;
  }
  fs::path program = FindProgram(MapPath(options.program));
  if (program.empty() || !fs::exists(program)) {
    if (const fs::path bare = WithoutExe(MapPath(options.program)); !bare.empty()) {
      if (fs::path found = FindProgram(bare); !found.empty() && fs::exists(found)) program = found;
    }
  }
  if (program.empty() || !fs::exists(program)) {
    SetError(error, errorNumber, "program not found: " + (program.empty() ? options.program : program).string(), ENOENT);
    return process;
  }
  if (!IsExecutableFile(program)) {
    SetError(error, errorNumber, "not an executable program: " + program.string(), EACCES);
    return process;
  }
  const fs::path folder = options.workingFolder.empty() ? fs::path() : MapPath(options.workingFolder);
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    SetError(error, errorNumber, "working folder not found: " + folder.string(), ENOENT);
    return process;
  }

  std::vector<std::string> args;
  args.reserve(options.arguments.size() + 1);
  args.push_back(program.string());
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetError(error, errorNumber, "cannot start " + program.string() + ": " + std::strerror(rc), rc);
    return process;
  }
  process.pid_ = pid;
  process.pidfd_ = OpenProcessDescriptor(pid);
  SetError(error, errorNumber, {}, 0);
  return process;
}

bool Process::TryReap() {
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  if (result == pid_) {
    exitCode_ = WIFEXITED(status)     ? static_cast<uint32_t>(WEXITSTATUS(status))
                : WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                      : kExitCodeUnknown;
  } else {
    exitCode_ = kExitCodeUnknown;  // reaped elsewhere (SIGCHLD ignored): the status is gone
  }
  reaped_ = true;
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  return true;
}

Process::WaitResult Process::Wait(uint32_t timeoutMs) {
  if (!Valid()) return WaitResult::Failed;
  Clock& clock = CurrentClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    if (TryReap()) return exitCode_ == kExitCodeUnknown ? WaitResult::Failed : WaitResult::Exited;
    const uint64_t elapsed = clock.NowMs() - start;
    if (timeoutMs != kInfinite && elapsed >= timeoutMs) return WaitResult::TimedOut;
    const uint32_t remaining = timeoutMs == kInfinite ? kWaitSliceMs : static_cast<uint32_t>(timeoutMs - elapsed);
    if (pidfd_ < 0) {
      clock.SleepMs(std::min(remaining, kFallbackSliceMs));
      continue;
    }
    // Sleep until the child ends or a slice passes. A clock that did not move
    // with real time (a virtual clock) is advanced by the slice slept.
    const uint32_t slice = std::min(remaining, kWaitSliceMs);
    const uint64_t before = clock.NowMs();
    pollfd fd{pidfd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(slice));
    if (ready == 0) {
      const uint64_t moved = clock.NowMs() - before;
      if (moved < slice) clock.SleepMs(static_cast<uint32_t>(slice - moved));
    }
  }
}

uint32_t Process::ExitCode() {
  if (!Valid()) return kExitCodeUnknown;
  return TryReap() ? exitCode_ : kStillActive;
}

bool Process::Terminate() {
  if (!Valid() || reaped_) return false;
  // Until it is reaped the child's id cannot be reused, so the signal reaches it.
  return ::kill(pid_, SIGKILL) == 0;
}

int Process::CurrentId() { return static_cast<int>(::getpid()); }

bool Process::Exists(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A child that ended and was not reaped yet still answers kill(); its state says Z.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace plat
