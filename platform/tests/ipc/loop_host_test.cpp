// A thread's modal loops run by an outside loop (a desktop toolkit's) once one
// is installed: ending a loop wakes the host, and a quit the host takes ends
// the loop and is posted again for the loop outside.
#include <gtest/gtest.h>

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

TEST(LoopHost, EachThreadHasItsOwnHost) {
  CountingHost host;
  HostScope scope(&host);
  LoopHost* seen = &host;
  std::thread([&] { seen = CurrentLoopHost(); }).join();
  EXPECT_EQ(seen, nullptr);
}

}  // namespace
}  // namespace plat
