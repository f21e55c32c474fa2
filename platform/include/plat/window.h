// Windows, message queues and messages of the user's session, across processes.
//
// Every thread that creates a window or asks for its queue gets one queue. A
// window belongs to the thread that created it; its procedure runs on that
// thread only, from the thread's message loop (GetMessage/PeekMessage and
// DispatchMessage) or while that thread itself sends a message.
//
// Handles are positive 32-bit numbers, unique in the session; kBroadcast
// addresses every top-level window of the session, hidden ones included.
// Message parameters are integers only (text crosses processes as atoms).
//
// Waits for messages and timers follow CurrentClock(): under a VirtualClock a
// loop with nothing to do but a timer advances the clock to the timer's time. A
// send's time-out also counts on CurrentClock(); a send fails at once when the
// receiver's thread is gone and within 100 ms when it ends while answering.
//
// A queue holds a few thousand unread messages from each sending thread (some
// 4400 on Linux 6), whatever the host's socket buffer cap, net.core.wmem_max
// (one below its usual default gives fewer unless the process may pass it);
// beyond that PostMessage fails (as on Windows when a queue is full).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plat/clock.h"
#include "plat/export.h"

namespace plat {

using Hwnd = uint32_t;
using WParam = uint64_t;
using LParam = int64_t;
using LResult = int64_t;

inline constexpr Hwnd kBroadcast = 0xFFFF;  // HWND_BROADCAST

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

struct Message {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
  uint32_t time = 0;  // TickCount when queued
};

using WindowProc = std::function<LResult(Hwnd, uint32_t, WParam, LParam)>;
// Called for WM_TIMER of a timer set with a callback (wParam: the timer id).
using TimerProc = std::function<void(Hwnd, uint32_t message, uintptr_t id, uint32_t time)>;

struct WindowOptions {
  std::string className;  // compared without case; at most 127 characters kept
  std::string title;      // at most 255 characters kept
  bool visible = false;
  Hwnd parent = 0;        // 0: a top-level window
};

// Creates a window on the calling thread's queue; WM_CREATE reaches `proc` first.
// 0 when the session's window table is full or not available.
PLAT_EXPORT Hwnd CreateWindow(const WindowOptions& options, WindowProc proc);
// Only the owning thread destroys a window: WM_DESTROY, then the handle is gone.
PLAT_EXPORT bool DestroyWindow(Hwnd hwnd);
PLAT_EXPORT LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);
PLAT_EXPORT bool IsWindow(Hwnd hwnd);
PLAT_EXPORT bool IsWindowVisible(Hwnd hwnd);
PLAT_EXPORT bool ShowWindow(Hwnd hwnd, bool visible);
PLAT_EXPORT bool SetWindowText(Hwnd hwnd, std::string_view title);
PLAT_EXPORT std::string GetWindowText(Hwnd hwnd);
PLAT_EXPORT std::string GetClassName(Hwnd hwnd);
// The owning thread's id (0 when there is no such window) and, when asked, process id.
PLAT_EXPORT uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* processId = nullptr);

// The first top-level window whose class and title match (without case); an
// empty optional matches any.
PLAT_EXPORT Hwnd FindWindow(std::optional<std::string_view> className,
                            std::optional<std::string_view> title);
// Calls `visit` for each top-level window until it returns false.
PLAT_EXPORT void EnumWindows(const std::function<bool(Hwnd)>& visit);

// Queues a message for the window's thread (kBroadcast: every top-level window).
PLAT_EXPORT bool PostMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);
PLAT_EXPORT bool PostThreadMessage(uint32_t threadId, uint32_t message, WParam wParam, LParam lParam);
// Calls the window's procedure on its thread and returns its answer; the sender
// waits and meanwhile serves messages sent to its own thread: at once those of
// the receiver calling back, others after a first wait of at most a few
// milliseconds (a kernel clock tick), in which most answers come. 0 when it fails.
PLAT_EXPORT LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);
// As SendMessage with a time-out; false when it timed out or failed.
PLAT_EXPORT bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam,
                                    uint32_t timeoutMs, LResult* result);
// Sends without waiting (to the caller's own thread: calls the procedure at once).
PLAT_EXPORT bool SendNotifyMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);

PLAT_EXPORT void PostQuitMessage(int exitCode);
// Waits for the next posted message (sent ones are served meanwhile); false for WM_QUIT.
PLAT_EXPORT bool GetMessage(Message* message);
// Serves sent messages, then takes (or, without `remove`, looks at) the next one.
PLAT_EXPORT bool PeekMessage(Message* message, bool remove = true);
// Waits until a message is ready, a sent message has been served, or the
// time-out passes; false only on the time-out.
PLAT_EXPORT bool WaitMessage(uint32_t timeoutMs = kInfinite);
PLAT_EXPORT LResult DispatchMessage(const Message& message);

// The calling thread's id (as PostThreadMessage takes it).
PLAT_EXPORT uint32_t CurrentThreadId();
// A descriptor of the calling thread's queue that an outside event loop can poll:
// readable while a message or a due timer waits; then call PeekMessage until it
// returns false (a wake-up may also find nothing yet: poll again). -1 when the
// queue cannot be made.
PLAT_EXPORT int QueueDescriptor();

// Timers of the calling thread's windows (or of the thread itself with hwnd 0,
// which gets a new id); WM_TIMER comes when the queue is otherwise empty.
// Returns the timer's id, 0 on failure.
PLAT_EXPORT uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapseMs, TimerProc proc = {});
PLAT_EXPORT bool KillTimer(Hwnd hwnd, uintptr_t id);

// A nested message loop (a modal dialog's): Run pumps messages until End is
// called, usually from a window procedure it dispatched. WM_QUIT ends it too and
// is posted again for the loop outside.
class PLAT_EXPORT ModalLoop {
 public:
  int Run();
  void End(int result);
  bool Running() const { return running_; }

 private:
  bool running_ = false;
  bool ended_ = false;
  int result_ = 0;
};

}  // namespace plat
