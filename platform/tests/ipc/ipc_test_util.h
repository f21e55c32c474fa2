// Helpers of the cross-process tests: names unique to a test and process, and
// child processes made by fork that report through their exit code.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace plat::testing {

// A name no other test or run uses at the same time.
inline std::string UniqueName(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return stem + "-" + info->test_suite_name() + "." + info->name() + "-" + std::to_string(getpid());
}

// Runs `body` in a child process; its result becomes the child's exit code.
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

// Makes the calling process (a child of a test run as root) the user `uid`
// with the group `gid` alone: supplementary groups first, the user last, so
// that nothing of root's is kept. False when it cannot.
inline bool BecomeUser(uid_t uid, gid_t gid) {
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// The child's exit code, or 128 + signal when it was killed.
inline int JoinChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A one-way pipe for "I am ready" notes between parent and child.
class Signal {
 public:
  Signal() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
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

}  // namespace plat::testing
