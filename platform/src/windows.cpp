// Windows of the session: the shared table says who owns a handle; the window
// procedures live in the owning process, called on the owning thread only.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ipc_process.h"
#include "ipc_queue.h"
#include "ipc_window_table.h"
#include "nocase.h"
#include "plat/window.h"

namespace plat {
namespace ipc {
namespace {

// Holds the part of a window kept only in this process: its owning thread and its procedure.
struct LocalWindow {
  int32_t tid;
  std::shared_ptr<WindowProc> proc;
};

// Holds every window created in this process, keyed by handle. The mutex guards the map only, not
// calls into the procedures.
struct LocalWindows {
  std::mutex lock;
  std::unordered_map<Hwnd, LocalWindow> byHandle;
};

LocalWindows& Locals() {
  static auto* windows = new LocalWindows;  // never destroyed: threads end after statics
  return *windows;
}

}  // namespace

LResult CallLocalWindow(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  // The procedure is copied out as a shared_ptr so the call runs outside the lock. This lets a
  // procedure create or destroy windows, which take the same lock, and an erase during the call
  // does not free the procedure being run.
  std::shared_ptr<WindowProc> proc;
  {
    auto& locals = Locals();
    std::lock_guard<std::mutex> lock(locals.lock);
    auto it = locals.byHandle.find(hwnd);
    // An unknown handle, or a window of another thread, gives 0 without calling anything.
    if (it == locals.byHandle.end() || it->second.tid != CurrentThreadId()) return 0;
    proc = it->second.proc;
  }
  return (*proc)(hwnd, message, wParam, lParam);
}

// Removes each window of the thread from both the shared table and this process's map, without
// sending WM_DESTROY.
void ForgetThreadWindows(int32_t tid) {
  WindowTable* table = WindowTable::Get();
  if (!table) return;
  auto& locals = Locals();
  for (Hwnd hwnd : table->OfThread(tid)) {
    table->Remove(hwnd);
    std::lock_guard<std::mutex> lock(locals.lock);
    locals.byHandle.erase(hwnd);
  }
}

}  // namespace ipc

namespace {

ipc::WindowInfo Lookup(Hwnd hwnd) {
  ipc::WindowInfo info;
  ipc::WindowTable* table = ipc::WindowTable::Get();
  if (table) table->Find(hwnd, &info);
  return info;
}

// Checking the process start time as well as the pid stops a window left by an ended process,
// whose pid was reused, from counting as ours.
bool OwnedByCallingThread(const ipc::WindowInfo& info) {
  ipc::ProcessIdentity me = ipc::CurrentProcess();
  return info.handle && info.process.pid == me.pid && info.process.start == me.start &&
         info.tid == ipc::CurrentThreadId();
}

}  // namespace

Hwnd CreateWindow(const WindowOptions& options, WindowProc proc) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  // Needs the shared table, a message queue on this thread and a procedure. If any is missing the
  // result is 0.
  if (!table || !queue || !proc) return 0;
  if (options.parent && !IsWindow(options.parent)) return 0;
  ipc::WindowInfo info;
  info.process = ipc::CurrentProcess();
  info.tid = queue->Tid();
  info.parent = options.parent;
  info.topLevel = options.parent == 0;
  info.visible = options.visible;
  // A class name or title over the table's limit is cut to fit, not refused.
  info.className = options.className.substr(0, ipc::kMaxClassName);
  info.title = options.title.substr(0, ipc::kMaxWindowTitle);
  Hwnd hwnd = table->Add(info);
  if (!hwnd) return 0;
  {
    auto& locals = ipc::Locals();
    std::lock_guard<std::mutex> lock(locals.lock);
    locals.byHandle[hwnd] = ipc::LocalWindow{info.tid, std::make_shared<WindowProc>(std::move(proc))};
  }
  // The window is in the table and the local map before WM_CREATE, so the procedure can already
  // use its handle. A -1 answer destroys the window, which also sends WM_DESTROY, and creation
  // returns 0.
  if (ipc::CallLocalWindow(hwnd, WM_CREATE, 0, 0) == -1) {  // the procedure refused
    DestroyWindow(hwnd);
    return 0;
  }
  return hwnd;
}

bool DestroyWindow(Hwnd hwnd) {
  // Only the owning thread of this process may destroy a window. Any other caller gets false, and
  // nothing is sent.
  if (!OwnedByCallingThread(Lookup(hwnd))) return false;
  ipc::CallLocalWindow(hwnd, WM_DESTROY, 0, 0);
  if (ipc::ThreadQueue* queue = ipc::ThreadQueue::IfExists()) {
    // Drops the window's timers from the calling thread's queue.
    std::erase_if(queue->timers, [&](const ipc::Timer& t) { return t.hwnd == hwnd; });
    queue->ArmTimerDescriptor();  // the descriptor must not wake for a dropped timer
  }
  // Get is not null-checked here because passing the ownership test required Lookup to find the
  // handle in the table.
  ipc::WindowTable::Get()->Remove(hwnd);
  auto& locals = ipc::Locals();
  std::lock_guard<std::mutex> lock(locals.lock);
  locals.byHandle.erase(hwnd);
  return true;
}

LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam, LParam) {
  // WM_CLOSE is the only message with a default action, destroying the window. Every message
  // returns 0.
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

// A missing table or unknown handle leaves the looked-up handle at 0.
bool IsWindow(Hwnd hwnd) { return Lookup(hwnd).handle != 0; }
bool IsWindowVisible(Hwnd hwnd) { return Lookup(hwnd).visible; }

bool ShowWindow(Hwnd hwnd, bool visible) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  return table && table->SetVisible(hwnd, visible);
}

bool SetWindowText(Hwnd hwnd, std::string_view title) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  return table && table->SetTitle(hwnd, title.substr(0, ipc::kMaxWindowTitle));
}

std::string GetWindowText(Hwnd hwnd) { return Lookup(hwnd).title; }
std::string GetClassName(Hwnd hwnd) { return Lookup(hwnd).className; }

uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* processId) {
  ipc::WindowInfo info = Lookup(hwnd);
  if (processId) *processId = static_cast<uint32_t>(info.process.pid);
  return static_cast<uint32_t>(info.tid);
}

Hwnd FindWindow(std::optional<std::string_view> className, std::optional<std::string_view> title) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  if (!table) return 0;
  // Only top-level windows are considered. The first one in table order whose given names match,
  // compared without case, is returned; an absent name matches any.
  for (const auto& w : table->All()) {
    if (!w.topLevel) continue;
    if (className && !detail::EqualNoCase(*className, w.className)) continue;
    if (title && !detail::EqualNoCase(*title, w.title)) continue;
    return w.handle;
  }
  return 0;
}

void EnumWindows(const std::function<bool(Hwnd)>& visit) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  if (!table) return;
  // Returning false from visit stops the enumeration early.
  for (const auto& w : table->All())
    if (w.topLevel && !visit(w.handle)) return;
}

}  // namespace plat
