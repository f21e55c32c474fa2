// The platform's message queue and Qt's event loop on one thread. Qt watches
// the queue's descriptor and dispatches its messages among Qt's own events;
// every modal loop of the platform on this thread runs Qt's loop, and a loop
// of the thread's own (GetMessage, or PeekMessage and WaitMessage) waits in
// Qt's loop, so window messages, timers, Qt windows and message boxes all keep
// going while a dialog or the thread's loop waits, however platform and Qt
// loops nest.
#pragma once

#include <functional>
#include <memory>

#include "plat/loop_host.h"

class QSocketNotifier;

namespace desktop {

class DesktopLoop : public plat::LoopHost {
 public:
  // On the GUI thread, once the QApplication exists; hosts this thread's loops.
  DesktopLoop();
  ~DesktopLoop() override;
  DesktopLoop(const DesktopLoop&) = delete;
  DesktopLoop& operator=(const DesktopLoop&) = delete;

  bool Valid() const { return notifier_ != nullptr; }

  bool RunUntil(const std::function<bool()>& ended, int* quitCode) override;
  void Wake() override;
  // Serves one round of Qt's events, waiting for the first (the queue's
  // descriptor, which ends the wait, among them) at most `limitMs`. The
  // queue's messages are left to the waiting caller, save those a Qt loop
  // nested in the round takes.
  bool AwaitQueue(int64_t limitMs) override;

  // Dispatches every message the queue holds now. A WM_QUIT ends the loops
  // that are running, Qt's modal windows (message boxes) included.
  void Drain();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  // Qt's loop level of the innermost AwaitQueue, -1 when the innermost loop
  // of this thread is another: at that level the queue's signal only ends the wait.
  int awaitLevel_ = -1;
  bool quit_ = false;
  int quitCode_ = 0;
};

}  // namespace desktop
