// Qt on a program's main thread: the application object, the platform queue
// served by Qt's loop, and Prompt's message boxes drawn by Qt.
#pragma once

#include <memory>

class QApplication;

namespace desktop {

class DesktopLoop;

// True when a desktop is there to draw on (DISPLAY or WAYLAND_DISPLAY set).
bool DisplayAvailable();

class DesktopSession {
 public:
  // `argc` and `argv` must outlive the session (Qt keeps them).
  DesktopSession(int& argc, char** argv);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // False when the queue could not be watched (the program should stay headless).
  bool Valid() const;

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<DesktopLoop> loop_;
};

}  // namespace desktop
