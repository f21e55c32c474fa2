// An outside event loop that serves a thread's message queue: a desktop
// toolkit's loop watches QueueDescriptor() and dispatches the queue's
// messages among its own events. Installed on a thread, it also runs that
// thread's modal loops, and the waits of the thread's own message loop
// (GetMessage, WaitMessage), so window messages, timers and the toolkit's
// windows keep going while a dialog or the thread's loop waits, however the
// two kinds of loop nest.
#pragma once

#include <cstdint>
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
  // GetMessage or WaitMessage waits for the queue: serves the toolkit's events
  // until the queue's descriptor is readable or `limitMs` has passed (-1: no
  // limit), or sooner (the caller looks at the queue and waits again), and
  // leaves the queue's messages to the caller. False when the host does not
  // wait (the queue's own wait then runs).
  virtual bool AwaitQueue(int64_t /*limitMs*/) { return false; }
};

// The host of the calling thread's loops (nullptr: the queue's own loop).
PLAT_EXPORT void SetLoopHost(LoopHost* host);
PLAT_EXPORT LoopHost* CurrentLoopHost();

}  // namespace plat
