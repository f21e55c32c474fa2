#include "session.h"

#include <mutex>

#include "plat/prompt.h"
#include "plat/window.h"

namespace palvexbridge {
namespace {

// The page's message boxes: each session thread collects the boxes its call
// shows, and the call's answer carries them to the page. Nobody waits at a box.
thread_local Session::Messages* t_boxes = nullptr;

void RouteBoxes() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::Prompt::SetPolicy([](const plat::PromptRecord& box) {
      if (t_boxes) t_boxes->push_back(box.text);
      return plat::PromptAnswer::Ok;  // a box without OK answers with its first button
    });
  });
}

constexpr uint32_t kWakeMessage = plat::WM_APP + 0x51;
// How long the session's thread sleeps when no message and no call comes.
constexpr uint32_t kIdlePumpMs = 250;

}  // namespace

void Session::CollectBoxes(Messages* messages) { t_boxes = messages; }

Session::Session(std::filesystem::path imageFolder, bool serverChange) {
  RouteBoxes();
  thread_ = std::thread([this, folder = std::move(imageFolder), serverChange] { Main(folder, serverChange); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return started_; });
}

Session::~Session() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void Session::Main(std::filesystem::path imageFolder, bool serverChange) {
  auto control = std::make_unique<palvexctl::Control>();
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    ready_ = control->Ready();
    threadId_ = plat::CurrentThreadId();
    changed_.notify_all();
    if (!ready_) return;
    control_ = control.get();
  }
  control->ConfineFiles(imageFolder);  // no folder: SaveAsBitmap writes nothing
  // Pages share this process and the one client: none reads another's
  // captures, and none redirects the others' requests unless allowed.
  control->KeepOwnData();
  if (!serverChange) control->LockServerInfo();
  palvexctl::Control* c = control.get();
  control->SetEventSink([this, c](palvexctl::Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back({nextSeq_++, event, {c->result, c->action, c->registrationNo}});
    if (events_.size() > kKeptEvents) events_.pop_front();
    changed_.notify_all();
  });
  for (;;) {
    control->Pump(kIdlePumpMs);
    std::deque<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      if (closing_) break;
      tasks.swap(tasks_);
    }
    for (Task& task : tasks) task(*control);
  }
  {
    std::lock_guard lock(mutex_);
    control_ = nullptr;
  }
  control.reset();
}

bool Session::Post(Task task) {
  uint32_t thread = 0;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || !ready_) return false;
    tasks_.push_back(std::move(task));
    lastActive_ = Clock::now();
    thread = threadId_;
  }
  plat::PostThreadMessage(thread, kWakeMessage, 0, 0);
  return true;
}

std::vector<EventRecord> Session::EventsAfter(uint64_t after, uint32_t waitMs, bool* lost) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                    [&] { return closing_ || (!events_.empty() && events_.back().seq > after); });
  if (lost) *lost = !events_.empty() && events_.front().seq > after + 1;
  std::vector<EventRecord> out;
  if (closing_) return out;
  for (const EventRecord& e : events_)
    if (e.seq > after) out.push_back(e);
  return out;
}

uint64_t Session::LastEventSeq() const {
  std::lock_guard lock(mutex_);
  return nextSeq_ - 1;
}

void Session::Touch() {
  std::lock_guard lock(mutex_);
  lastActive_ = Clock::now();
}

bool Session::StreamOpened() {
  std::lock_guard lock(mutex_);
  if (streams_ >= kMaxStreams) return false;
  ++streams_;
  return true;
}

void Session::StreamClosed() {
  std::lock_guard lock(mutex_);
  --streams_;
  lastActive_ = Clock::now();
}

bool Session::IdleLongerThan(std::chrono::seconds limit) const {
  std::lock_guard lock(mutex_);
  return streams_ == 0 && Clock::now() - lastActive_ > limit;
}

void Session::Close() {
  uint32_t thread = 0;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    thread = threadId_;
    if (control_) control_->Abandon();
    changed_.notify_all();
  }
  if (thread) plat::PostThreadMessage(thread, kWakeMessage, 0, 0);
}

bool Session::Closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

}  // namespace palvexbridge
