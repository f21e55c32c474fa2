// One page's control: a thread of its own creates the control, serves its
// message queue (the capture client's replies arrive there) and runs the
// page's calls in order; the events it fires are kept, numbered, for the
// page's event stream. Sessions never share a thread, so a page that is slow
// to read its events holds up no other page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"

namespace palvexbridge {

// The control's properties as the page sees them after a call or an event.
struct Properties {
  std::string result, action, registrationNo;
};

struct EventRecord {
  uint64_t seq = 0;  // 1, 2, ... in firing order
  palvexctl::Event event{};
  Properties properties;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // Boxes the control showed while a call ran (their texts, in order).
  using Messages = std::vector<std::string>;

  // Starts the session's thread and waits until its control exists. The
  // control keeps its own captures, templates and images; it may change the
  // client's identification server only with `serverChange`.
  explicit Session(std::filesystem::path imageFolder, bool serverChange = false);
  ~Session();  // ends the thread; the control is destroyed on it
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Ready() const { return ready_; }
  // The number of the last event fired (0 before the first).
  uint64_t LastEventSeq() const;

  // Runs `work` on the session's thread, after the calls before it; nothing
  // when it failed, did not finish within `timeoutMs` (it still runs later) or
  // the session closed before it finished.
  template <typename T>
  std::optional<T> Run(std::function<T(palvexctl::Control&, Messages&)> work, uint32_t timeoutMs);

  // The events after `after`, waiting up to `waitMs` for one; empty when none
  // came or the session is closing. `lost` is set when older events were dropped.
  std::vector<EventRecord> EventsAfter(uint64_t after, uint32_t waitMs, bool* lost = nullptr);

  // Idle time is counted from the last call, and never while an event stream is open.
  void Touch();
  // False (nothing counted) when the session already has kMaxStreams open.
  bool StreamOpened();
  void StreamClosed();
  bool IdleLongerThan(std::chrono::seconds limit) const;

  // Wakes every waiter and makes EventsAfter answer at once from now on; a
  // call that waits for the capture client gives up.
  void Close();
  bool Closing() const;

  static constexpr size_t kKeptEvents = 1024;
  // Event streams of one page at once: one, and one more while a broken one
  // is still being noticed.
  static constexpr int kMaxStreams = 2;

 private:
  using Task = std::function<void(palvexctl::Control&)>;
  // Boxes shown on the calling thread go to `messages` (null: nowhere).
  static void CollectBoxes(Messages* messages);
  void Main(std::filesystem::path imageFolder, bool serverChange);
  bool Post(Task task);  // false when the session is closing

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false, started_ = false, closing_ = false;
  uint32_t threadId_ = 0;
  palvexctl::Control* control_ = nullptr;  // while the session's thread has it
  std::deque<Task> tasks_;
  std::deque<EventRecord> events_;
  uint64_t nextSeq_ = 1;
  int streams_ = 0;
  Clock::time_point lastActive_ = Clock::now();
  std::thread thread_;
};

template <typename T>
std::optional<T> Session::Run(std::function<T(palvexctl::Control&, Messages&)> work, uint32_t timeoutMs) {
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  const bool posted = Post([this, shared, work = std::move(work)](palvexctl::Control& control) {
    Messages messages;
    CollectBoxes(&messages);
    std::optional<T> value;
    try {
      value = work(control, messages);
    } catch (...) {
      // Nothing leaves the session's thread; the caller gets no answer.
    }
    CollectBoxes(nullptr);
    if (Closing()) value.reset();  // cut short by the close (a wait given up): no answer
    std::lock_guard lock(shared->m);
    shared->value = std::move(value);
    shared->done = true;
    shared->changed.notify_all();
  });
  if (!posted) return std::nullopt;
  // Waits in slices so that a session closed meanwhile ends the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(shared->m);
  while (!shared->done && Clock::now() < deadline && !Closing())
    shared->changed.wait_for(lock, std::chrono::milliseconds(100));
  return std::move(shared->value);
}

}  // namespace palvexbridge
