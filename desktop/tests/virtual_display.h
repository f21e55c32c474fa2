// An X server (Xvfb, 1024 x 768) of a test's own, stopped when it goes.
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "plat/process.h"

namespace desktop::testing {

// An X server of the test's own on a free display number; once started, the
// process's display and Qt's platform (xcb) are that server. It ends when its
// last client has gone, so that a test killed on a time-out leaves no server
// holding the test runner's output open (the display keeps a connection of
// its own until it goes).
class VirtualDisplay {
 public:
  bool Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = 300 + (getpid() + attempt * 37) % 600;
      const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        continue;
      process_ = plat::Process::Start(
          {"/usr/bin/Xvfb",
           {":" + std::to_string(number), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-terminate"},
           {}});
      if (!process_.Valid()) return false;
      // Up once its socket is there; gone at once when the number was taken meanwhile.
      for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(socket) && Hold(":" + std::to_string(number))) {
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
    if (held_) xcb_disconnect(held_);
    if (process_.Valid()) {
      process_.Terminate();
      process_.Wait(10000);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  // A connection of the display's own for its whole life: the server ends
  // with the process that holds it.
  bool Hold(const std::string& name) {
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    held_ = c;
    return true;
  }

  xcb_connection_t* held_ = nullptr;
  plat::Process process_;
  std::string name_;
};

}  // namespace desktop::testing
