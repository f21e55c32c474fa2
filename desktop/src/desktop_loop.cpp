#include "desktop/desktop_loop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <utility>

#include "plat/window.h"

namespace desktop {
namespace {

// Sets a loop level for a scope, then puts the one before back.
struct LevelScope {
  LevelScope(int& level, int value) : level_(level), before_(std::exchange(level, value)) {}
  ~LevelScope() { level_ = before_; }
  int& level_;
  const int before_;
};

// Ends Qt's modal windows (message boxes, dialogs run with exec) from the top
// of the stack down, so a quit reaches the loops beneath them.
void EndModalWindows() {
  for (int guard = 0; guard < 64; ++guard) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
    if (QApplication::activeModalWidget() == modal) modal->hide();
  }
}

}  // namespace

DesktopLoop::DesktopLoop() {
  const int fd = plat::QueueDescriptor();
  if (fd < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    // A loop of the thread's own waiting here takes the messages itself.
    if (awaitLevel_ == QThread::currentThread()->loopLevel()) return;
    Drain();
  });
  plat::SetLoopHost(this);
}

DesktopLoop::~DesktopLoop() {
  if (plat::CurrentLoopHost() == this) plat::SetLoopHost(nullptr);
}

void DesktopLoop::Drain() {
  plat::Message message;
  while (!quit_ && plat::PeekMessage(&message)) {
    if (message.message == plat::WM_QUIT) {
      quit_ = true;
      quitCode_ = static_cast<int>(message.wParam);
      EndModalWindows();
      return;
    }
    plat::DispatchMessage(message);
  }
}

bool DesktopLoop::RunUntil(const std::function<bool()>& ended, int* quitCode) {
  const LevelScope innermost(awaitLevel_, -1);
  while (!ended() && !quit_) {
    // Messages a send took in while it waited are not signalled by the
    // descriptor: take them before Qt sleeps.
    Drain();
    if (ended() || quit_) break;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (!quit_) return false;
  // The quit is handed on: the platform posts it again for the loop outside.
  quit_ = false;
  if (quitCode) *quitCode = quitCode_;
  return true;
}

bool DesktopLoop::AwaitQueue(int64_t limitMs) {
  const LevelScope innermost(awaitLevel_, QThread::currentThread()->loopLevel());
  QTimer limit;
  if (limitMs >= 0) {
    limit.setSingleShot(true);
    limit.start(static_cast<int>(std::min<int64_t>(limitMs, std::numeric_limits<int>::max())));
  }
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // A quit a nested loop took is the waiting caller's.
  if (quit_) {
    quit_ = false;
    plat::PostQuitMessage(quitCode_);
  }
  return true;
}

void DesktopLoop::Wake() {
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

}  // namespace desktop

// Under the leak checker: memory the desktop libraries keep for the whole
// process (font configuration, Qt's and the display's caches) is not ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libQt6\nleak:libdbus\nleak:libglib\nleak:libxcb\nleak:libX11\nleak:libEGL\n"
         "leak:libGLX\nleak:libxkbcommon\n";
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
