// libdevbrokerview.so: the device broker's scanner dialog drawn on the desktop
// with Qt Widgets. libdevbroker.so loads it by name when a broker object makes
// its dialog; without it (or without a desktop) the dialog runs headless.
#pragma once

#include "scanner_view.h"

#define DEVBROKERVIEW_API __attribute__((visibility("default")))

// A new view of the scanner dialog, owned by the caller, or null when there is
// no desktop to draw on: no display (DISPLAY, WAYLAND_DISPLAY or a Qt platform
// that needs none, such as QT_QPA_PLATFORM=offscreen), a display that does not
// answer, or a host whose Qt application runs on another thread. In a host
// without Qt of its own the first view starts Qt on the calling thread, serves
// that thread's message queue from Qt's loop and shows message boxes as Qt
// boxes, all for the rest of the process (a platform message loop of that
// thread's own then waits in Qt's loop). Views are used on that thread only.
// A SendMessage of that thread's own is no such loop: while it waits for the
// answer only messages sent to the thread are served, not Qt, so the view
// neither draws nor takes a click until the answer comes.
extern "C" DEVBROKERVIEW_API devbroker::ScannerView* devbrokerviewCreate(void);
