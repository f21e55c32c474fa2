// The calling thread's message loop: posted messages first, then WM_QUIT, then
// timers; sent messages are served whenever the queue is read.
#include <algorithm>

#include "ipc_queue.h"
#include "ipc_window_table.h"
#include "plat/loop_host.h"
#include "plat/window.h"

namespace plat {
namespace {

// Milliseconds until the earliest timer is due (0: due now), -1 without timers.
int64_t UntilTimer(const ipc::ThreadQueue* queue) {
  if (queue->timers.empty()) return -1;
  uint64_t due = std::min_element(queue->timers.begin(), queue->timers.end(),
                                  [](const auto& a, const auto& b) { return a.due < b.due; })->due;
  uint64_t now = CurrentClock().NowMs();
  return due > now ? static_cast<int64_t>(due - now) : 0;
}

bool TakePosted(ipc::ThreadQueue* queue, Message* message, bool remove) {
  if (!queue->posted.empty()) {
    *message = queue->posted.front();
    if (remove) queue->posted.pop_front();
    return true;
  }
  if (queue->quitPending) {
    *message = Message{0, WM_QUIT, static_cast<WParam>(queue->quitCode), 0, TickCount()};
    if (remove) queue->quitPending = false;
    return true;
  }
  return false;
}

bool TakeTimer(ipc::ThreadQueue* queue, Message* message, bool remove) {
  if (UntilTimer(queue) != 0) return false;
  auto timer = std::min_element(queue->timers.begin(), queue->timers.end(),
                                [](const auto& a, const auto& b) { return a.due < b.due; });
  *message = Message{timer->hwnd, WM_TIMER, timer->id, 0, TickCount()};
  if (remove) {
    timer->due = CurrentClock().NowMs() + timer->interval;
    queue->ArmTimerDescriptor();
  }
  return true;
}

// Takes the next message without waiting; WM_QUIT and due timers yield to posted messages.
bool TakeNext(ipc::ThreadQueue* queue, Message* message, bool remove) {
  if (!queue->posted.empty()) return TakePosted(queue, message, remove);
  if (!queue->quitPending && UntilTimer(queue) != 0) return false;
  queue->Pump(0);  // messages that arrived go before WM_QUIT and timers
  return TakePosted(queue, message, remove) || TakeTimer(queue, message, remove);
}

// Waits for the next arrival, at most `limitMs` (-1: none) or until a timer is
// due; under a virtual clock a wait for a timer advances the clock instead. The
// thread's loop host, when there is one, waits in its own loop.
void AwaitArrival(ipc::ThreadQueue* queue, int64_t limitMs) {
  int64_t timer = UntilTimer(queue);
  int64_t wait = timer < 0 ? limitMs : (limitMs < 0 ? timer : std::min(timer, limitMs));
  if (wait > 0 && ipc::VirtualTime()) {
    queue->Pump(0);
    if (queue->posted.empty() && !queue->quitPending) CurrentClock().SleepMs(static_cast<uint32_t>(wait));
    return;
  }
  if (LoopHost* host = CurrentLoopHost(); wait != 0 && host) {
    // What a pump took in or saw and left is not signalled again: look first.
    const uint64_t served = queue->served;
    queue->Pump(0);
    if (!queue->posted.empty() || queue->served != served) return;
    if (host->AwaitQueue(wait)) {
      queue->Pump(0);
      return;
    }
  }
  queue->Pump(static_cast<int>(std::min<int64_t>(wait, INT32_MAX)));
}

}  // namespace

void PostQuitMessage(int exitCode) {
  if (ipc::ThreadQueue* queue = ipc::ThreadQueue::Current()) {
    queue->quitPending = true;
    queue->quitCode = exitCode;
  }
}

bool GetMessage(Message* message) {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  if (!queue) {
    *message = Message{0, WM_QUIT, 0, 0, 0};
    return false;
  }
  while (!TakeNext(queue, message, true)) AwaitArrival(queue, -1);
  return message->message != WM_QUIT;
}

bool PeekMessage(Message* message, bool remove) {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  if (!queue) return false;
  if (queue->posted.empty()) queue->Pump(0);
  return TakeNext(queue, message, remove);
}

bool WaitMessage(uint32_t timeoutMs) {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  if (!queue) return false;
  Clock& clock = CurrentClock();
  uint64_t start = clock.NowMs();
  const uint64_t servedBefore = queue->served;
  Message message;
  for (;;) {
    // A sent message served while waiting ends the wait too, as the caller's
    // loop may wait for what that message's procedure did.
    if (TakeNext(queue, &message, false) || queue->served != servedBefore) return true;
    uint64_t elapsed = clock.NowMs() - start;
    if (timeoutMs != kInfinite && elapsed >= timeoutMs) return false;
    AwaitArrival(queue, timeoutMs == kInfinite ? -1 : static_cast<int64_t>(timeoutMs - elapsed));
  }
}

LResult DispatchMessage(const Message& message) {
  if (message.message == WM_TIMER) {
    if (ipc::ThreadQueue* queue = ipc::ThreadQueue::IfExists()) {
      auto timer = std::find_if(queue->timers.begin(), queue->timers.end(), [&](const auto& t) {
        return t.hwnd == message.hwnd && t.id == message.wParam;
      });
      if (timer != queue->timers.end() && timer->proc) {
        TimerProc proc = timer->proc;  // the callback may kill its own timer
        proc(message.hwnd, WM_TIMER, static_cast<uintptr_t>(message.wParam), message.time);
        return 0;
      }
    }
  }
  return message.hwnd ? ipc::CallLocalWindow(message.hwnd, message.message, message.wParam, message.lParam)
                      : 0;
}

int QueueDescriptor() {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  return queue ? queue->Descriptor() : -1;
}

uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapseMs, TimerProc proc) {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  if (!queue) return 0;
  if (hwnd) {
    ipc::WindowInfo info;
    ipc::WindowTable* table = ipc::WindowTable::Get();
    if (!table || !table->Find(hwnd, &info) || info.tid != queue->Tid() ||
        info.process.pid != ipc::CurrentProcess().pid)
      return 0;
  }
  auto existing = std::find_if(queue->timers.begin(), queue->timers.end(),
                               [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
  if (!hwnd && existing == queue->timers.end()) id = queue->nextTimerId++;
  uint32_t interval = std::max<uint32_t>(elapseMs, 1);
  ipc::Timer timer{hwnd, id, interval, CurrentClock().NowMs() + interval, std::move(proc)};
  if (existing != queue->timers.end())
    *existing = std::move(timer);
  else
    queue->timers.push_back(std::move(timer));
  queue->ArmTimerDescriptor();
  return id;
}

bool KillTimer(Hwnd hwnd, uintptr_t id) {
  ipc::ThreadQueue* queue = ipc::ThreadQueue::IfExists();
  if (!queue) return false;
  size_t removed = std::erase_if(queue->timers, [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
  queue->ArmTimerDescriptor();
  return removed > 0;
}

int ModalLoop::Run() {
  running_ = true;
  ended_ = false;
  if (LoopHost* host = CurrentLoopHost()) {
    int quitCode = 0;
    if (host->RunUntil([this] { return ended_; }, &quitCode)) PostQuitMessage(quitCode);  // for the loop outside
    running_ = false;
    return result_;
  }
  Message message;
  while (!ended_) {
    if (!GetMessage(&message)) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for the loop outside
      break;
    }
    DispatchMessage(message);
  }
  running_ = false;
  return result_;
}

void ModalLoop::End(int result) {
  result_ = result;
  ended_ = true;
  if (LoopHost* host = CurrentLoopHost()) host->Wake();
}

}  // namespace plat
