// Child processes made by fork for the cross-process tests, reporting through
// their exit code, and a pipe for "ready" notes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace serverlink::testing {

inline std::string UniqueSuffix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("-") + info->name() + "-" + std::to_string(getpid());
}

inline pid_t RunChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

inline int JoinChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Notify() { [[maybe_unused]] auto n = write(fds_[1], "x", 1); }
  bool Await() {
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace serverlink::testing
