// Qt on a program's main thread: the application object, the platform queue
// served by Qt's loop, and Prompt's message boxes drawn by Qt.
#pragma once

#include <memory>
#include <string>

class QApplication;

namespace desktop {

class DesktopLoop;

// True when a desktop is there to draw on: DISPLAY or WAYLAND_DISPLAY set, or
// QT_QPA_PLATFORM naming a platform that needs no display (offscreen).
bool DisplayAvailable();

// True when the display Qt would draw on accepts a connection and answers it
// within a few seconds; otherwise false with the reason in `why`. Qt ends the
// program when it cannot reach its display, so the program asks first.
bool DisplayAnswers(std::string* why);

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
