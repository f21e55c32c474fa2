// Posting and sending messages to windows and threads of the session.
#include <algorithm>
#include <chrono>
#include <vector>

#include "ipc_process.h"
#include "ipc_queue.h"
#include "ipc_window_table.h"
#include "plat/window.h"

namespace plat {
namespace {

constexpr int kSendSliceMs = 100;  // how often a waiting sender checks that the receiver lives

std::vector<ipc::WindowInfo> Targets(Hwnd hwnd) {
  std::vector<ipc::WindowInfo> targets;
  ipc::WindowTable* table = ipc::WindowTable::Get();
  if (!table) return targets;
  if (hwnd == kBroadcast) {
    for (auto& w : table->All())
      if (w.topLevel) targets.push_back(std::move(w));
  } else {
    ipc::WindowInfo info;
    info.handle = hwnd;
    if (table->Owner(hwnd, &info.process, &info.tid)) targets.push_back(std::move(info));
  }
  return targets;
}

bool OnCallingThread(const ipc::WindowInfo& w) {
  ipc::ProcessIdentity me = ipc::CurrentProcess();
  return w.process.pid == me.pid && w.process.start == me.start && w.tid == ipc::CurrentThreadId();
}

bool SendOne(const ipc::WindowInfo& target, uint32_t message, WParam wParam, LParam lParam,
             uint32_t timeoutMs, LResult* result) {
  if (OnCallingThread(target)) {
    *result = ipc::CallLocalWindow(target.handle, message, wParam, lParam);
    return true;
  }
  ipc::ThreadQueue* queue = ipc::ThreadQueue::Current();
  if (!queue) return false;
  ipc::WireMessage wire = ipc::MakeWire(ipc::WireKind::Send, target.handle, message, wParam, lParam);
  wire.token = queue->nextToken++;
  queue->pendingSends.push_back(wire.token);
  auto finish = [&](bool ok) {
    std::erase(queue->pendingSends, wire.token);
    return ok;
  };
  Clock& clock = CurrentClock();
  const uint64_t start = clock.NowMs();
  int link = -1;
  if (!queue->SendBack(target.process.pid, target.tid, wire, &link) &&
      ipc::DeliverTo(target.tid, wire, &target.process, &link) != ipc::Delivery::Done)
    return finish(false);
  auto answered = [&] {
    auto reply = std::find_if(queue->replies.begin(), queue->replies.end(),
                              [&](const auto& r) { return r.first == wire.token; });
    if (reply == queue->replies.end()) return false;
    *result = reply->second;
    queue->replies.erase(reply);
    return true;
  };
  // Most answers come at once: read the link alone for a moment, then wait
  // for the answer while serving messages sent to this thread.
  while (timeoutMs != 0 && queue->Holds(link) && queue->ReadLink(link))
    if (answered()) return finish(true);
  if (queue->Holds(link)) queue->Watch(link);
  auto lastCheck = std::chrono::steady_clock::now();
  for (;;) {
    if (answered()) return finish(true);
    uint64_t elapsed = clock.NowMs() - start;
    if (timeoutMs != kInfinite && elapsed >= timeoutMs) return finish(false);
    int slice = kSendSliceMs;
    if (timeoutMs != kInfinite) slice = static_cast<int>(std::min<uint64_t>(slice, timeoutMs - elapsed));
    // Serves messages sent to this thread meanwhile, so two threads sending to
    // each other do not deadlock.
    queue->Pump(slice);
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck >= std::chrono::milliseconds(kSendSliceMs)) {
      lastCheck = now;
      if (!ipc::ProcessAlive(target.process) || !ipc::ThreadAlive(target.process.pid, target.tid))
        return finish(false);
    }
  }
}

}  // namespace

bool PostMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  auto targets = Targets(hwnd);
  bool delivered = !targets.empty();
  for (const auto& w : targets)
    delivered &= ipc::Deliver(w.tid, ipc::MakeWire(ipc::WireKind::Post, w.handle, message, wParam, lParam), &w.process);
  return hwnd == kBroadcast || delivered;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, WParam wParam, LParam lParam) {
  if (threadId == 0) return false;
  return ipc::Deliver(static_cast<int32_t>(threadId),
                      ipc::MakeWire(ipc::WireKind::Post, 0, message, wParam, lParam));
}

bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam,
                        uint32_t timeoutMs, LResult* result) {
  LResult answer = 0;
  auto targets = Targets(hwnd);
  bool ok = !targets.empty();
  for (const auto& w : targets) ok &= SendOne(w, message, wParam, lParam, timeoutMs, &answer);
  if (result) *result = hwnd == kBroadcast ? 0 : answer;
  return hwnd == kBroadcast || ok;
}

LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  LResult result = 0;
  return SendMessageTimeout(hwnd, message, wParam, lParam, kInfinite, &result) ? result : 0;
}

bool SendNotifyMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  auto targets = Targets(hwnd);
  bool delivered = !targets.empty();
  for (const auto& w : targets) {
    if (OnCallingThread(w))
      ipc::CallLocalWindow(w.handle, message, wParam, lParam);
    else
      delivered &= ipc::Deliver(w.tid, ipc::MakeWire(ipc::WireKind::Notify, w.handle, message, wParam, lParam),
                                &w.process);
  }
  return hwnd == kBroadcast || delivered;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(ipc::CurrentThreadId()); }

}  // namespace plat
