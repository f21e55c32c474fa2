// An outside event loop that serves a thread's message queue: a desktop
// toolkit's loop watches QueueDescriptor() and dispatches the queue's
// messages among its own events. Installed on a thread, it also runs that
// thread's modal loops, so window messages, timers and the toolkit's windows
// keep going while a dialog waits, however the two kinds of loop nest.
#pragma once

#include <functional>

#include "plat/export.h"

namespace plat {

class PLAT_EXPORT LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Serves the queue and the toolkit's events until `ended` is true or the
  // queue's WM_QUIT has been taken; true in the second case, with its code.
  virtual bool RunUntil(const std::function<bool()>& ended, int* quitCode) = 0;
  // A modal loop has ended: RunUntil should look at `ended` again soon.
  virtual void Wake() = 0;
};

// The host of the calling thread's loops (nullptr: the queue's own loop).
PLAT_EXPORT void SetLoopHost(LoopHost* host);
PLAT_EXPORT LoopHost* CurrentLoopHost();

}  // namespace plat
