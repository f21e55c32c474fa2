// A thread's modal loops run by an outside loop (a desktop toolkit's) once one
// is installed: ending a loop wakes the host, and a quit the host takes ends
// the loop and is posted again for the loop outside; the thread's own loop
// waits in the host and keeps its messages.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "plat/loop_host.h"
#include "plat/window.h"

namespace plat {
namespace {

// Serves the queue the way an outside loop would, counting what it was asked.
class CountingHost : public LoopHost {
 public:
  bool RunUntil(const std::function<bool()>& ended, int* quitCode) override {
    ++runs;
    Message m;
    while (!ended()) {
      if (!GetMessage(&m)) {
        *quitCode = static_cast<int>(m.wParam);
        return true;
      }
      DispatchMessage(m);
    }
    return false;
  }
  void Wake() override { ++wakes; }
  int runs = 0, wakes = 0;
};

struct HostScope {
  explicit HostScope(LoopHost* host) { SetLoopHost(host); }
  ~HostScope() { SetLoopHost(nullptr); }
};

TEST(LoopHost, ModalLoopsRunInTheHostAndAQuitIsHandedOutward) {
  CountingHost host;
  HostScope scope(&host);
  EXPECT_EQ(CurrentLoopHost(), &host);
  ModalLoop outer, inner;
  WindowOptions options;
  options.className = "HostTest";
  const Hwnd w = CreateWindow(options, [&](Hwnd h, uint32_t m, WParam wp, LParam l) {
    if (m == WM_USER) EXPECT_EQ(inner.Run(), 0) << "ended by the quit, before any End";
    if (m == WM_USER + 1) PostQuitMessage(6);
    return DefWindowProc(h, m, wp, l);
  });
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(w, WM_USER + 1, 0, 0);
  outer.Run();
  EXPECT_EQ(host.runs, 2);
  Message m;
  ASSERT_TRUE(PeekMessage(&m));
  EXPECT_EQ(m.message, WM_QUIT) << "the outer loop hands the quit on too";
  EXPECT_EQ(m.wParam, 6u);

  ModalLoop ended;
  PostMessage(w, WM_USER + 2, 0, 0);
  const Hwnd w2 = CreateWindow(options, [&](Hwnd h, uint32_t msg, WParam wp, LParam l) {
    if (msg == WM_USER + 3) ended.End(11);
    return DefWindowProc(h, msg, wp, l);
  });
  PostMessage(w2, WM_USER + 3, 0, 0);
  EXPECT_EQ(ended.Run(), 11);
  EXPECT_EQ(host.wakes, 1);
  DestroyWindow(w2);
  DestroyWindow(w);
}

// Waits for the queue's descriptor in its own loop (poll), counting them.
class PollingHost : public CountingHost {
 public:
  bool AwaitQueue(int64_t limitMs) override {
    ++awaits;
    pollfd fd{QueueDescriptor(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(limitMs));
    return true;
  }
  int awaits = 0;
};

TEST(LoopHost, TheThreadsOwnLoopWaitsInTheHostAndKeepsItsMessages) {
  PollingHost host;
  HostScope scope(&host);
  const uint32_t self = CurrentThreadId();
  std::thread poster([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostThreadMessage(self, WM_USER + 9, 3, 0);
  });
  Message m;
  ASSERT_TRUE(GetMessage(&m));
  poster.join();
  EXPECT_EQ(m.message, WM_USER + 9) << "a thread message is the caller's";
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_GE(host.awaits, 1);
  const int before = host.awaits;
  EXPECT_FALSE(WaitMessage(30)) << "the time-out still ends the wait";
  EXPECT_GT(host.awaits, before);
}

TEST(LoopHost, EachThreadHasItsOwnHost) {
  CountingHost host;
  HostScope scope(&host);
  LoopHost* seen = &host;
  std::thread([&] { seen = CurrentLoopHost(); }).join();
  EXPECT_EQ(seen, nullptr);
}

}  // namespace
}  // namespace plat
