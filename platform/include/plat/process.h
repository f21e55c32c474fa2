// Programs started with arguments (no shell), a working folder, waits with a
// time-out and the exit code with its "still active" answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/export.h"

namespace plat {

inline constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE
inline constexpr uint32_t kExitCodeUnknown = 0xFFFFFFFFu;

class PLAT_EXPORT Process {
 public:
  struct Options {
    std::filesystem::path program;       // a Linux path, or a Windows path mapped by paths::ToLinux
    std::vector<std::string> arguments;  // passed as they are, never through a shell
    std::filesystem::path workingFolder; // empty: the caller's current directory
  };
  enum class WaitResult { Exited, TimedOut, Failed };

  Process() = default;
  ~Process();  // forgets the child (does not kill it); a finished child is reaped
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program; on failure returns a process that is not valid and sets
  // `error` to the reason and `errorNumber` to its errno value (0 on success).
  // A program name without a folder is looked up in the absolute folders of PATH.
  static Process Start(const Options& options, std::string* error = nullptr, int* errorNumber = nullptr);

  bool Valid() const { return pid_ > 0; }
  int Id() const { return pid_; }
  // Waits until the program ends or `timeoutMs` passes on the process clock.
  // Failed for a process that is not valid or whose status was taken by someone else.
  WaitResult Wait(uint32_t timeoutMs = kInfinite);
  // kStillActive while the program runs; its exit status, or 128 + signal when killed;
  // kExitCodeUnknown for a process that is not valid or whose status was lost.
  uint32_t ExitCode();
  bool Terminate();  // SIGKILL

  static int CurrentId();
  // Whether a process with this id runs on the machine (a zombie counts as ended).
  static bool Exists(int pid);

 private:
  bool TryReap();

  int pid_ = 0;
  int pidfd_ = -1;  // a descriptor that becomes readable when the child ends, where the kernel has one
  bool reaped_ = false;
  uint32_t exitCode_ = kStillActive;
};

}  // namespace plat
