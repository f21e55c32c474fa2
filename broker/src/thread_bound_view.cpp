#include "thread_bound_view.h"

#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plat/window.h"

namespace devbroker {
namespace {

constexpr uint32_t WM_RUN_VIEW_CALLS = 0x0400 + 0x1350;  // a private message of the view's window

// What the caller and the view's thread share: the queued calls, and whether
// the view's thread has ended.
struct CallQueue {
  std::mutex mutex;
  std::deque<std::function<void(ScannerView&)>> calls;
  bool threadEnded = false;
  plat::Hwnd window = 0;  // the window that runs the calls on the view's thread
  // Touched on the view's thread only (and set before other threads see it).
  std::unique_ptr<ScannerView> view;
  std::thread::id owner;

  // On the view's thread: runs the calls queued so far, in order.
  void RunQueued() {
    for (;;) {
      std::function<void(ScannerView&)> call;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (calls.empty()) return;
        call = std::move(calls.front());
        calls.pop_front();
      }
      if (view) call(*view);
    }
  }
};

// At the end of a thread its views go, on that thread, and the calls of other
// threads are dropped from then on. At the end of the process's main thread
// the process ends: the views are left to it.
struct ThreadEnd {
  std::vector<std::weak_ptr<CallQueue>> queues;
  ~ThreadEnd() {
    const bool processEnds = ::getpid() == ::gettid();
    for (const auto& weak : queues) {
      const std::shared_ptr<CallQueue> queue = weak.lock();
      if (!queue) continue;
      std::unique_ptr<ScannerView> view;
      std::deque<std::function<void(ScannerView&)>> dropped;
      plat::Hwnd window = 0;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->threadEnded = true;
        dropped.swap(queue->calls);
        view = std::move(queue->view);
        window = std::exchange(queue->window, 0);
      }
      if (processEnds) {
        static_cast<void>(view.release());
        continue;
      }
      view.reset();
      if (window) plat::DestroyWindow(window);
    }
  }
};

void WatchThisThread(const std::shared_ptr<CallQueue>& queue) {
  thread_local ThreadEnd end;
  std::erase_if(end.queues, [](const std::weak_ptr<CallQueue>& q) { return q.expired(); });
  end.queues.push_back(queue);
}

class ThreadBoundView final : public ScannerView {
 public:
  explicit ThreadBoundView(std::shared_ptr<CallQueue> queue)
      : queue_(std::move(queue)), frameBox_(queue_->view->FrameBox()), screen_(queue_->view->ScreenSize()),
        dialog_(queue_->view->DialogSize()) {}

  ~ThreadBoundView() override {
    if (std::this_thread::get_id() == queue_->owner) {
      queue_->RunQueued();
      DestroyOnOwnThread(*queue_);
      return;
    }
    // The view goes on its own thread (or went when that thread ended).
    std::shared_ptr<CallQueue> queue = queue_;
    plat::Hwnd window = 0;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->threadEnded) return;
      queue->calls.push_back([queue](ScannerView&) { DestroyOnOwnThread(*queue); });
      window = queue->window;
    }
    plat::PostMessage(window, WM_RUN_VIEW_CALLS, 0, 0);
  }

  void Opening() override {
    Call([](ScannerView& v) { v.Opening(); });
  }
  void Opened(plat::Hwnd dialog) override {
    Call([dialog](ScannerView& v) { v.Opened(dialog); });
  }
  void Closed(int result) override {
    Call([result](ScannerView& v) { v.Closed(result); });
  }
  void SetTitle(std::string_view title) override {
    Call([text = std::string(title)](ScannerView& v) { v.SetTitle(text); });
  }
  void SetPrompt(std::string_view prompt) override {
    Call([text = std::string(prompt)](ScannerView& v) { v.SetPrompt(text); });
  }
  void ShowControl(int id, bool visible) override {
    Call([id, visible](ScannerView& v) { v.ShowControl(id, visible); });
  }
  void EnableControl(int id, bool enabled) override {
    Call([id, enabled](ScannerView& v) { v.EnableControl(id, enabled); });
  }
  void SetBar(int id, int value) override {
    Call([id, value](ScannerView& v) { v.SetBar(id, value); });
  }
  // From another thread: the sizes as the view gave them when it was made.
  // The placement itself is worked out on the view's thread (PlaceByCode).
  cv::Size ScreenSize() override { return OnOwnThread() ? queue_->view->ScreenSize() : screen_; }
  cv::Size DialogSize() override { return OnOwnThread() ? queue_->view->DialogSize() : dialog_; }
  void Place(int x, int y, bool hidden) override {
    Call([x, y, hidden](ScannerView& v) { v.Place(x, y, hidden); });
  }
  void PlaceByCode(int code) override {
    Call([code](ScannerView& v) { v.PlaceByCode(code); });
  }
  cv::Size FrameBox() override { return frameBox_; }
  void ShowPicture(const cv::Mat& fitted) override {
    Call([picture = fitted.clone()](ScannerView& v) { v.ShowPicture(picture); });
  }
  void Beep() override {
    Call([](ScannerView& v) { v.Beep(); });
  }
  void BringToFront() override {
    Call([](ScannerView& v) { v.BringToFront(); });
  }
  // From another thread the overlay is drawn later: the answer is whether it was handed on.
  bool ShowOverlay(const cv::Mat& bgra) override {
    if (OnOwnThread()) return queue_->view->ShowOverlay(bgra);
    return Call([image = bgra.clone()](ScannerView& v) { v.ShowOverlay(image); });
  }
  bool ShowFrame(uint32_t colour, int width) override {
    if (OnOwnThread()) return queue_->view->ShowFrame(colour, width);
    return Call([colour, width](ScannerView& v) { v.ShowFrame(colour, width); });
  }

 private:
  static void DestroyOnOwnThread(CallQueue& queue) {
    queue.view.reset();
    plat::Hwnd window = 0;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      window = std::exchange(queue.window, 0);
    }
    if (window) plat::DestroyWindow(window);
  }

  // On the view's thread, after the calls other threads queued before.
  bool OnOwnThread() {
    if (std::this_thread::get_id() != queue_->owner) return false;
    queue_->RunQueued();
    return true;
  }

  // Runs `call` now on the view's thread, or queues it for that thread; false
  // when it was dropped.
  template <typename F>
  bool Call(F&& call) {
    CallQueue& queue = *queue_;
    if (OnOwnThread()) {
      call(*queue.view);
      return true;
    }
    plat::Hwnd window = 0;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (queue.threadEnded) return false;
      queue.calls.push_back(std::forward<F>(call));
      window = queue.window;
    }
    plat::PostMessage(window, WM_RUN_VIEW_CALLS, 0, 0);
    return true;
  }

  std::shared_ptr<CallQueue> queue_;
  const cv::Size frameBox_, screen_, dialog_;
};

}  // namespace

std::unique_ptr<ScannerView> BindToThisThread(std::unique_ptr<ScannerView> view) {
  if (!view) return view;
  auto queue = std::make_shared<CallQueue>();
  queue->owner = std::this_thread::get_id();
  queue->view = std::move(view);
  // The window's procedure holds the queue while the window lives.
  queue->window = plat::CreateWindow({"DevBrokerViewCalls", "", false, 0},
                                     [queue](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
                                       if (m != WM_RUN_VIEW_CALLS) return plat::DefWindowProc(h, m, w, l);
                                       queue->RunQueued();
                                       return plat::LResult{0};
                                     });
  // Without that window no other thread reaches the view.
  if (!queue->window) queue->threadEnded = true;
  WatchThisThread(queue);
  return std::make_unique<ThreadBoundView>(std::move(queue));
}

}  // namespace devbroker
