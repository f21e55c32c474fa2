// The scanner dialog's view bound to the thread that made it: a desktop
// toolkit's widgets may be used on their own thread only, while the dialog
// runs on the thread of whichever call captures. Calls made on the view's
// thread go straight to it; calls from another thread are queued, in order,
// and run on the view's thread by a window of that thread's message queue (the
// toolkit's loop serves it), without the caller waiting. Once the view's
// thread has ended, they are dropped: the dialog runs as if headless.
#pragma once

#include <memory>

#include "scanner_view.h"

namespace devbroker {

// `view` made on the calling thread, bound to it; null stays null.
std::unique_ptr<ScannerView> BindToThisThread(std::unique_ptr<ScannerView> view);

}  // namespace devbroker
