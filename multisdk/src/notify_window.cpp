/*
 * Gives each caller procedure its own window on a dedicated thread, which pumps messages and
 * forwards the caller's range to the procedure. CreateNotifyWindow waits on a promise until that
 * thread reports its window, then files the thread under the window handle in a process-wide map.
 * DestroyNotifyWindow finds the thread there, closes the window and ends the thread.
 */
#include "notify_window.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace hollis {
namespace {

// The caller's messages: from WM_USER up to the registered ones, which other
// components broadcast.
constexpr uint32_t kFirstCallerMessage = plat::WM_USER;
constexpr uint32_t kLastCallerMessage = 0xBFFF;

struct Windows {
  std::mutex lock;
  std::map<plat::Hwnd, std::thread> threads;
};

// Lives until the process ends: a window not destroyed keeps its thread.
Windows& TheWindows() {
  // The map is never freed, because destroying it while it still held joinable threads would call
  // std::terminate at exit.
  static Windows* windows = new Windows;
  return *windows;
}

void RunWindow(NotifyProc proc, void* context, std::promise<plat::Hwnd> made) {
  const plat::Hwnd window = plat::CreateWindow(
      {"HoBioSDKNotify", "read notifications"},
      [proc, context](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) -> plat::LResult {
        if (m == plat::WM_CLOSE) {
          plat::DestroyWindow(h);
          plat::PostQuitMessage(0);
          return 0;
        }
        if (m >= kFirstCallerMessage && m <= kLastCallerMessage) {
          proc(context, h, m, l);
          return 0;
        }
        return plat::DefWindowProc(h, m, w, l);
      });
  // The value is set before the failure check so the waiting creator always wakes, and a 0 window
  // ends this thread at once.
  made.set_value(window);
  if (!window) return;
  plat::Message message;
  while (plat::GetMessage(&message)) plat::DispatchMessage(message);
}

}  // namespace

plat::Hwnd CreateNotifyWindow(NotifyProc proc, void* context) {
  if (!proc) return 0;
  std::promise<plat::Hwnd> made;
  std::future<plat::Hwnd> window = made.get_future();
  std::thread thread(RunWindow, proc, context, std::move(made));
  const plat::Hwnd hwnd = window.get();
  if (!hwnd) {
    thread.join();
    return 0;
  }
  Windows& windows = TheWindows();
  std::lock_guard<std::mutex> guard(windows.lock);
  windows.threads[hwnd] = std::move(thread);
  return hwnd;
}

bool DestroyNotifyWindow(plat::Hwnd window) {
  std::thread thread;
  {
    Windows& windows = TheWindows();
    std::lock_guard<std::mutex> guard(windows.lock);
    auto it = windows.threads.find(window);
    if (it == windows.threads.end()) return false;
    thread = std::move(it->second);
    windows.threads.erase(it);
  }
  plat::PostMessage(window, plat::WM_CLOSE, 0, 0);
  // A thread cannot join itself, so a call from the window's own procedure detaches the thread
  // instead.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();  // called from the procedure: the loop ends once it returns
  else
    thread.join();
  return true;
}

}  // namespace hollis
