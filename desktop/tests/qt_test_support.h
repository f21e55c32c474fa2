// Qt for the desktop tests: one QApplication per test program (offscreen
// unless the test environment says otherwise), the platform queue served by
// Qt's loop, and a person who acts on the windows step by step.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/client_views.h"
#include "desktop/desktop_loop.h"

namespace desktop::testing {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "desktop_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);  // lives to the end of the program
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

// The message box open now, if any.
inline QMessageBox* OpenBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// The visible top-level dialog with `title`, if any.
inline QDialog* ShownDialog(const QString& title) {
  if (!QApplication::instance()) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog && dialog->isVisible() && dialog->windowTitle() == title) return dialog;
  }
  return nullptr;
}

// The control of `window` named by its resource id.
inline QWidget* Control(QWidget* window, int id) { return window->findChild<QWidget*>(QString::number(id)); }

// Clicks a standard button of the open box; false when there is none.
inline bool ClickBox(QMessageBox::StandardButton button) {
  QMessageBox* box = OpenBox();
  if (!box || !box->button(button)) return false;
  box->button(button)->click();
  return true;
}

// A scan window that tells the test of its swipe animation and each preview
// the moment the presenter shows them.
class WatchedScanView : public ScanWindowView {
 public:
  std::function<void()> onSwipe, onPreview;
  void ShowAnimation(bool shown) override {
    ScanWindowView::ShowAnimation(shown);
    if (shown && onSwipe) onSwipe();
  }
  void ShowPreview(const palvex::CapturedImage& image) override {
    ScanWindowView::ShowPreview(image);
    if (onPreview) onPreview();
  }
};

// Acts on the windows the way a person would: each step waits until its
// condition holds, then acts, in order. The steps are checked from Qt's loop,
// so they run while the presenters' modal loops wait.
class Person {
 public:
  struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
  };

  Person() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  void Then(std::string name, std::function<bool()> ready, std::function<void()> act = [] {}) {
    steps_.push_back({std::move(name), std::move(ready), std::move(act)});
  }
  bool Done() const { return next_ == steps_.size(); }
  // The step still waited for, for failure messages.
  std::string Waiting() const { return Done() ? std::string("nothing") : steps_[next_].name; }

 private:
  void Tick() {
    if (Done() || !steps_[next_].ready()) return;
    // The action runs from a timer of its own: it may open a nested loop, in
    // which this timer must go on ticking for the next steps (Qt never fires a
    // timer again while its own timeout still runs).
    const size_t current = next_++;
    QTimer::singleShot(0, &timer_, [this, current] { steps_[current].act(); });
  }

  QTimer timer_;
  std::vector<Step> steps_;
  size_t next_ = 0;
};

}  // namespace desktop::testing
