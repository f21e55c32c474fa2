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

// Qt's application object, named `name`, for a program that has none: on
// the display Qt draws on once that display has answered a connection within
// a few seconds, held until Qt has its own. Null, with the reason in `why`,
// when the display does not answer or Qt cannot draw on it after all (Qt
// would end the program there); the program then runs without it.
std::unique_ptr<QApplication> StartApplication(const char* name, std::string* why);

class DesktopSession {
 public:
  // Qt on this thread as StartApplication makes it; null as that says.
  static std::unique_ptr<DesktopSession> Start(const char* name, std::string* why);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // False when the queue could not be watched (the program should stay headless).
  bool Valid() const;

 private:
  explicit DesktopSession(std::unique_ptr<QApplication> app);
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<DesktopLoop> loop_;
};

}  // namespace desktop
