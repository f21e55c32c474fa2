/*
 * Estimates where the notification area lies and uses that estimate when minimising to the tray.
 * GetTrayWndRect gathers the area window's rect from the X server, when running on X11, along with
 * the primary screen's geometries, and TrayWndRect chooses from them. MinimiseToTray animates an
 * outline from the window to that rect, takes the window off the taskbar through
 * RemoveTaskbarIcon, and hides it.
 */
#include "desktop/tray_window.h"

#include <QApplication>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRubberBand>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>

#include "tray_host_watcher.h"

namespace desktop {
namespace {

// How long the outline takes from the window to the notification area.
constexpr int kMinimiseAnimationMs = 250;

}  // namespace

// An announced area rect wins; otherwise the widest strip between screen and work area is taken as
// the taskbar's edge. For example, a 1920x1080 screen with a 1920x1040 work area at the top gives
// strips {0, 0, 0, 40}, so the edge is Bottom with depth 40, and the result is QRect(1820, 1040,
// 84, 40).
QRect TrayWndRect(const TrayPlaces& places) {
  if (places.area && places.area->isValid()) return *places.area;
  const QRect& s = places.screen;
  const QRect& w = places.workArea;
  enum Edge { Left, Top, Right, Bottom };
  const std::array<int, 4> strips = {w.left() - s.left(), w.top() - s.top(), s.right() - w.right(),
                                     s.bottom() - w.bottom()};
  const auto widest = std::max_element(strips.begin(), strips.end());
  if (s.isValid() && w.isValid() && *widest > 0) {
    const int depth = *widest;
    switch (static_cast<Edge>(widest - strips.begin())) {
      case Left: return QRect(s.left(), s.bottom() + 1 - 100, depth, 84);
      case Right: return QRect(s.right() + 1 - depth, s.bottom() + 1 - 100, depth, 84);
      case Top: return QRect(s.right() + 1 - 100, s.top(), 84, depth);
      case Bottom: return QRect(s.right() + 1 - 100, s.bottom() + 1 - depth, 84, depth);
    }
  }
  // With no strip, for example a work area equal to a 1920x1080 screen, the result is QRect(1770,
  // 1050, 150, 30).
  return QRect(w.right() + 1 - 150, w.bottom() + 1 - 30, 150, 30);
}

QRect GetTrayWndRect() {
  TrayPlaces places;
  // A short-lived watcher with no callback, opened only to read the area rect.
  if (const std::unique_ptr<TrayHostWatcher> x = TrayHostWatcher::ForQtDisplay({})) places.area = x->AreaRect();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    places.screen = screen->geometry();
    places.workArea = screen->availableGeometry();
  }
  return TrayWndRect(places);
}

bool RemoveTaskbarIcon(QWidget* window) {
  static QPointer<QWidget> owner;
  // The owner window is made once and reused. If it gets no native window, it is deleted, the
  // QPointer becomes null, and the next call tries again.
  if (!owner) {
    owner = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    owner->setObjectName("taskbar-owner");
    if (!owner->winId()) {
      delete owner;
      return false;
    }
  }
  if (window->parentWidget() == owner) return true;
  // An owned window of a plain type would stay a window of its own on the
  // taskbar: it becomes a tool window (dialogs are owned windows already).
  Qt::WindowFlags flags = window->windowFlags() | Qt::Window;
  if ((flags & Qt::WindowType_Mask) == Qt::Window) flags = (flags & ~Qt::WindowType_Mask) | Qt::Tool;
  window->setParent(owner, flags);
  return true;
}

void MinimiseToTray(QWidget* window, bool force) {
  // The outline is deleted when it closes, and it closes when the animation, which it owns,
  // finishes.
  if (force || QApplication::isEffectEnabled(Qt::UI_General)) {
    auto* outline = new QRubberBand(QRubberBand::Rectangle);
    outline->setObjectName("minimise-animation");
    outline->setAttribute(Qt::WA_DeleteOnClose);
    auto* move = new QPropertyAnimation(outline, "geometry", outline);
    move->setDuration(kMinimiseAnimationMs);
    move->setStartValue(window->frameGeometry());
    move->setEndValue(GetTrayWndRect());
    QObject::connect(move, &QPropertyAnimation::finished, outline, &QWidget::close);
    outline->setGeometry(window->frameGeometry());
    outline->show();
    move->start();
  }
  RemoveTaskbarIcon(window);
  window->hide();
}

}  // namespace desktop
