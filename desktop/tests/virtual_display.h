// An X server (Xvfb, 1024 x 768) of a test's own, stopped when it goes.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "plat/process.h"

namespace desktop::testing {

// An X server of the test's own on a free display number; once started, the
// process's display and Qt's platform (xcb) are that server.
class VirtualDisplay {
 public:
  bool Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = 300 + (getpid() + attempt * 37) % 600;
      const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        continue;
      process_ = plat::Process::Start(
          {"/usr/bin/Xvfb", {":" + std::to_string(number), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}});
      if (!process_.Valid()) return false;
      // Up once its socket is there; gone at once when the number was taken meanwhile.
      for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(socket)) {
          name_ = ":" + std::to_string(number);
          setenv("DISPLAY", name_.c_str(), 1);
          setenv("QT_QPA_PLATFORM", "xcb", 1);
          return true;
        }
        if (process_.Wait(10) == plat::Process::WaitResult::Exited) break;
      }
      process_.Terminate();
      process_.Wait(10000);
    }
    return false;
  }
  ~VirtualDisplay() {
    if (process_.Valid()) {
      process_.Terminate();
      process_.Wait(10000);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  plat::Process process_;
  std::string name_;
};

}  // namespace desktop::testing
