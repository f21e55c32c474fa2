// Windows for callers without a message loop of their own: each lives on a
// thread of the SDK that pumps its queue and hands the window's messages to
// the caller's procedure.
#pragma once

#include <cstdint>

#include "plat/window.h"

namespace hollis {

using NotifyProc = void (*)(void* context, uint32_t window, uint32_t message, int64_t lParam);

// The window, or 0 when it (or its thread) cannot be made.
plat::Hwnd CreateNotifyWindow(NotifyProc proc, void* context);
// Ends the window and its thread (from the window's own thread: once the
// procedure returns). false for a window that CreateNotifyWindow did not make.
bool DestroyNotifyWindow(plat::Hwnd window);

}  // namespace hollis
