// The X11 notification area seen from the client: a tray host that starts (or
// starts again) takes the _NET_SYSTEM_TRAY_S<screen> selection and announces
// itself to the root window with a MANAGER client message, which is what the
// shell's "TaskbarCreated" is on Windows. The watcher reads the display on an
// X connection of its own, beside Qt's, served by Qt's event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QRect>

class QSocketNotifier;

namespace desktop {

class TrayHostWatcher {
 public:
  // Watches the display of the X11 platform Qt runs on; null on any other
  // platform (offscreen, Wayland) or when the display cannot be reached.
  static std::unique_ptr<TrayHostWatcher> ForQtDisplay(std::function<void()> hostStarted);
  ~TrayHostWatcher();
  TrayHostWatcher(const TrayHostWatcher&) = delete;
  TrayHostWatcher& operator=(const TrayHostWatcher&) = delete;

  // True while a tray host owns the selection (asked of the X server, not of
  // Qt's tray, which learns of a new host later).
  bool HostRunning() const;
  // The notification area's window (the selection owner) on the screen, when a host runs.
  std::optional<QRect> AreaRect() const;

 private:
  struct X;
  TrayHostWatcher(std::unique_ptr<X> x, std::function<void()> hostStarted);
  void ReadEvents();
  uint32_t Owner() const;

  std::unique_ptr<X> x_;
  std::function<void()> hostStarted_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace desktop
