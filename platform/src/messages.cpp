// Posting and sending messages to windows and threads of the session.
#include <algorithm>
#include <chrono>
#include <vector>

#include "ipc_process.h"
#include "ipc_queue.h"
#include "ipc_send_channel.h"
#include "ipc_window_table.h"
#include "plat/window.h"

namespace plat {
namespace {

constexpr int kSendSliceMs = 100;  // how often a waiting sender checks that the receiver lives
// How long a sender waits on its send's channel alone before it serves its own
// queue meanwhile (the answer then comes on the link).
constexpr std::chrono::microseconds kChannelGlance{2000};

// Calls `each` with the window `hwnd`, or with every top-level window for a
// broadcast; false when there is none. A single window takes no list.
template <class Each>
bool ForTargets(Hwnd hwnd, Each each) {
  ipc::WindowTable* table = ipc::WindowTable::Get();
  if (!table) return false;
  if (hwnd != kBroadcast) {
    ipc::WindowInfo info;
    info.handle = hwnd;
    if (!table->Owner(hwnd, &info.process, &info.tid)) return false;
    each(info);
    return true;
  }
  bool any = false;
  for (const auto& w : table->All()) {
    if (!w.topLevel) continue;
    any = true;
    each(w);
  }
  return any;
}

bool OnCallingThread(const ipc::WindowInfo& w) {
  ipc::ProcessIdentity me = ipc::CurrentProcess();
  return w.process.pid == me.pid && w.process.start == me.start && w.tid == ipc::CurrentThreadId();
}

// Waits a moment for the answer in the send's channel, serving what the
// receiver sends back on the link meanwhile (it rings the bell for that); then
// has the answer come on the link. True when answered here.
bool AwaitOnChannel(ipc::ThreadQueue* queue, ipc::OwnChannel& channel, int link, uint64_t token,
                    uint32_t timeoutMs, const ipc::WindowInfo& target, LResult* result) {
  using std::chrono::steady_clock;
  auto glance = kChannelGlance;
  if (timeoutMs != kInfinite) glance = std::min<std::chrono::microseconds>(glance, std::chrono::milliseconds(timeoutMs));
  const auto begun = steady_clock::now();
  const auto deadline = begun + glance;
  uint32_t seen = channel.Bell();
  for (;;) {
    if (channel.Answer(token, result)) return true;
    if (uint32_t rung = channel.Bell(); rung != seen) {
      seen = rung;  // before reading: a packet sent after the read rings again
      while (queue->Holds(link) && queue->ReadLink(link, false)) {
      }
      continue;
    }
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    channel.WaitBell(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  }
  for (int round = 1;; ++round) {
    uint32_t bell = channel.Bell();
    switch (channel.ToSocket(token, result)) {
      case ipc::OwnChannel::Handover::Answered:
        return true;
      case ipc::OwnChannel::Handover::BySocket:
        return false;
      case ipc::OwnChannel::Handover::Writing:  // done in a moment, unless the receiver died or hangs meanwhile
        channel.WaitBell(bell, 1000000);
        if (timeoutMs != kInfinite && steady_clock::now() - begun >= std::chrono::milliseconds(timeoutMs))
          return false;  // the caller sees its time is up
        if (round % kSendSliceMs == 0 && !ipc::ProcessAlive(target.process)) return false;
        break;
    }
  }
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
  std::shared_ptr<ipc::OwnChannel> channel;
  if (!queue->SendBack(target.process.pid, target.tid, wire, &link) &&
      ipc::DeliverTo(target.tid, wire, &target.process, &link, &channel) != ipc::Delivery::Done)
    return finish(false);
  if (channel && AwaitOnChannel(queue, *channel, link, wire.token, timeoutMs, target, result)) return finish(true);
  auto answered = [&] {
    if (channel && channel->Answer(wire.token, result)) return true;  // written after the wait on it ended
    auto reply = std::find_if(queue->replies.begin(), queue->replies.end(),
                              [&](const auto& r) { return r.first == wire.token; });
    if (reply == queue->replies.end()) return false;
    *result = reply->second;
    queue->replies.erase(reply);
    return true;
  };
  // Most answers come at once: read the link alone for a moment, then wait
  // for the answer while serving messages sent to this thread.
  while (!channel && timeoutMs != 0 && queue->Holds(link) && queue->ReadLink(link))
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
  bool delivered = true;
  bool any = ForTargets(hwnd, [&](const ipc::WindowInfo& w) {
    delivered &= ipc::Deliver(w.tid, ipc::MakeWire(ipc::WireKind::Post, w.handle, message, wParam, lParam), &w.process);
  });
  return hwnd == kBroadcast || (any && delivered);
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, WParam wParam, LParam lParam) {
  if (threadId == 0) return false;
  return ipc::Deliver(static_cast<int32_t>(threadId),
                      ipc::MakeWire(ipc::WireKind::Post, 0, message, wParam, lParam));
}

bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam,
                        uint32_t timeoutMs, LResult* result) {
  LResult answer = 0;
  bool ok = true;
  bool any = ForTargets(hwnd, [&](const ipc::WindowInfo& w) {
    ok &= SendOne(w, message, wParam, lParam, timeoutMs, &answer);
  });
  if (result) *result = hwnd == kBroadcast ? 0 : answer;
  return hwnd == kBroadcast || (any && ok);
}

LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  LResult result = 0;
  return SendMessageTimeout(hwnd, message, wParam, lParam, kInfinite, &result) ? result : 0;
}

bool SendNotifyMessage(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  bool delivered = true;
  bool any = ForTargets(hwnd, [&](const ipc::WindowInfo& w) {
    if (OnCallingThread(w))
      ipc::CallLocalWindow(w.handle, message, wParam, lParam);
    else
      delivered &= ipc::Deliver(w.tid, ipc::MakeWire(ipc::WireKind::Notify, w.handle, message, wParam, lParam),
                                &w.process);
  });
  return hwnd == kBroadcast || (any && delivered);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(ipc::CurrentThreadId()); }

}  // namespace plat
