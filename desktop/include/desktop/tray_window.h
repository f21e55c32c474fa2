// Windows and the notification area: where the area is on the screen, and a
// window hidden into it (drawn moving there) without a taskbar entry.
#pragma once

#include <QRect>

#include <optional>

class QWidget;

namespace desktop {

// What the desktop tells of the notification area's place.
struct TrayPlaces {
  std::optional<QRect> area;  // the tray host's window, when one runs
  QRect screen;               // the whole screen
  QRect workArea;             // the screen less its panels
};

// The notification area's rectangle: the tray host's window; else, on the
// panel along the edge the work area leaves out most (the taskbar), the
// stretch 100 to 16 pixels before its end (its bottom on a side panel, its
// right on a top or bottom panel); else the work area's bottom-right 150 x 30.
QRect TrayWndRect(const TrayPlaces& places);
// The same on the running desktop (the primary screen).
QRect GetTrayWndRect();

// Takes `window` off the taskbar: a hidden window, made once and shared,
// becomes its owner. False when that owner cannot be made.
bool RemoveTaskbarIcon(QWidget* window);

// Hides `window` into the notification area without a taskbar entry. When the
// desktop animates its windows, or when `force`, an outline is drawn moving
// from the window to the area first (its object name "minimise-animation").
void MinimiseToTray(QWidget* window, bool force);

}  // namespace desktop
