// The desktop view plug-in of the device broker: Qt made ready on the calling
// thread, then the scanner window.
#include <QApplication>
#include <QThread>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "desktop/broker_views.h"
#include "desktop/desktop_loop.h"
#include "desktop/desktop_prompt.h"
#include "desktop/desktop_session.h"
#include "devbrokerview.h"
#include "plat/loop_host.h"

namespace desktop {
namespace {

static_assert(std::is_same_v<decltype(&devbrokerviewCreate), devbroker::DesktopViewEntry>);

// The loop host made for Qt's thread: it serves that thread for the rest of
// the process and is never destroyed (Qt may still deliver to it at exit).
DesktopLoop* servedLoop = nullptr;

// True when Qt widgets can be drawn on this thread, starting Qt here when the
// host has none. What is made here lives for the rest of the process.
bool QtReadyOnThisThread() {
  static bool startedHere = false, promptInstalled = false;
  if (!DisplayAvailable()) return false;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    // Qt ends the program when it cannot reach its display: made only where it can.
    std::string why;
    app = StartApplication("devbroker", &why).release();
    if (!app) return false;
    QApplication::setQuitOnLastWindowClosed(false);
    startedHere = true;
  }
  if (!qobject_cast<QApplication*>(app) || app->thread() != QThread::currentThread()) return false;
  if (!plat::CurrentLoopHost()) {
    // The dialog's modal loop then runs Qt's loop, so its window answers while the call waits.
    auto served = std::make_unique<DesktopLoop>();
    if (!served->Valid()) return false;
    servedLoop = served.release();
  }
  // A host without Qt of its own has no boxes of its own either.
  if (startedHere && !promptInstalled) {
    InstallDesktopPrompt();
    promptInstalled = true;
  }
  return true;
}

}  // namespace
}  // namespace desktop

extern "C" DEVBROKERVIEW_API devbroker::ScannerView* devbrokerviewCreate(void) {
  static std::mutex* mutex = new std::mutex;
  try {
    std::lock_guard<std::mutex> lock(*mutex);
    if (!desktop::QtReadyOnThisThread()) return nullptr;
    return new desktop::ScannerWindowView;
  } catch (...) {
    return nullptr;
  }
}
