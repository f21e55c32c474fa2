// The scanner dialog run on another thread than the one that made its view
// (RegisterCOM's): every view call runs on the view's thread, in order, while
// that thread serves its message queue, and the run is cancelled from there;
// a view whose thread has ended is not called and the run goes on headless.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "broker_fixture.h"

namespace devbroker::test {
namespace {

constexpr uint32_t kCallReturned = 0x0400 + 0x77;  // a thread message of the test

// Records the threads its calls come from, and which calls came.
class ThreadRecordingView : public RecordingView {
 public:
  void Opened(plat::Hwnd dialog) override {
    Seen("Opened");
    RecordingView::Opened(dialog);
  }
  void Closed(int result) override {
    Seen("Closed");
    RecordingView::Closed(result);
  }
  void SetTitle(std::string_view t) override {
    Seen("SetTitle");
    RecordingView::SetTitle(t);
  }
  void SetPrompt(std::string_view text) override {
    Seen("SetPrompt");
    RecordingView::SetPrompt(text);
  }
  void ShowControl(int, bool) override { Seen("ShowControl"); }
  void Place(int x, int y, bool hidden) override {
    Seen("Place");
    RecordingView::Place(x, y, hidden);
  }
  ~ThreadRecordingView() override { Seen("destroyed"); }

  void Seen(const char* call) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    calls.emplace_back(call);
  }
  static inline std::mutex mutex;
  static inline std::set<std::thread::id> threads;
  static inline std::vector<std::string> calls;
};

class ViewThreads : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    ThreadRecordingView::threads.clear();
    ThreadRecordingView::calls.clear();
    SetViewFactory([this] {
      view_ = new ThreadRecordingView;
      return view_;
    });
  }
  // Serves this thread's queue until a worker says its call returned.
  static void ServeUntilReturned() {
    plat::Message m;
    while (plat::GetMessage(&m)) {
      if (m.hwnd == 0 && m.message == kCallReturned) return;
      plat::DispatchMessage(m);
    }
  }
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(ThreadRecordingView::mutex);
    return ThreadRecordingView::calls;
  }
  static std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(ThreadRecordingView::mutex);
    return ThreadRecordingView::threads;
  }
};

TEST_F(ViewThreads, IdentificationOnAWorkerDrivesTheViewOnItsOwnThread) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);  // the view is this thread's
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  // Cancel, as a person would press it in the view.
  view_->onOpened = [](plat::Hwnd dialog) { plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0); };
  const uint32_t self = plat::CurrentThreadId();
  std::atomic<plat::HRESULT> result{plat::E_FAIL};
  std::thread worker([&] {
    result = broker_->IdentifyQuick(3, 0);
    plat::PostThreadMessage(self, kCallReturned, 0, 0);
  });
  ServeUntilReturned();
  worker.join();
  EXPECT_EQ(result, plat::S_OK);
  // The calls of the run came here, in the run's order; placement 3 is bottom right.
  EXPECT_EQ(Threads(), (std::set<std::thread::id>{std::this_thread::get_id()}));
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Closed");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Opened"), 1);
  EXPECT_LT(std::find(calls.begin(), calls.end(), "Place"), std::find(calls.begin(), calls.end(), "Opened"));
  EXPECT_EQ(view_->places, (std::vector<std::array<int, 3>>{{769, 450, 0}}));
  EXPECT_EQ(view_->titles.back(), "Identify Fingerprint");
}

TEST_F(ViewThreads, AViewWhoseThreadEndedIsLeftAndTheRunIsHeadless) {
  std::thread([this] { ASSERT_EQ(Register("", 7410), plat::S_OK); }).join();
  const std::vector<std::string> before = Calls();
  EXPECT_EQ(before, (std::vector<std::string>{"destroyed"})) << "the view went with its thread";
  EXPECT_EQ(EnrolOnce(Finger(11)).first.size(), 500u);
  EXPECT_EQ(Calls(), before) << "nothing drawn";
}

}  // namespace
}  // namespace devbroker::test
