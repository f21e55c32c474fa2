/*
 * Tests the window and message layer: window handles and their properties, posted, thread, sent
 * and notified messages, the per-thread queue's pollable descriptor, timers under a real or a
 * virtual clock, and nested modal loops. Most tests pair the test thread with an owner thread that
 * creates a window and then pumps its queue, or deliberately does not, using Signal pairs to order
 * the two threads. The order matters because destroying a window, running its procedure and
 * reading its queue are tied to the thread that owns it. RecordingWindow logs every call its
 * procedure receives so tests can count messages. Timer tests install a VirtualClock through
 * ScopedClock, so due times move with Advance rather than with real time.
 */
#include "plat/window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "plat/atoms.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::Signal;
using testing::UniqueName;

// One call of a window procedure, with its arguments as they were received.
struct Recorded {
  Hwnd hwnd;
  uint32_t message;
  WParam wParam;
  LParam lParam;
};

// A window whose procedure records what reaches it and answers wParam + lParam.
struct RecordingWindow {
  // Filled in call order, including the WM_CREATE that arrives during CreateWindow.
  std::vector<Recorded> seen;
  // Stays 0 when creation is refused.
  Hwnd hwnd = 0;
  explicit RecordingWindow(const std::string& className, bool visible = false, Hwnd parent = 0) {
    // The procedure captures this, so a RecordingWindow must not be copied or moved while its
    // window lives. It answers w + l; for example, w = 14 and l = -4 answer 10.
    hwnd = CreateWindow(WindowOptions{className, "Recorder", visible, parent},
                        [this](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
                          seen.push_back({h, m, w, l});
                          return static_cast<LResult>(w) + l;
                        });
  }
  // Only the creating thread can destroy a window, so a RecordingWindow must end on the thread
  // that made it.
  ~RecordingWindow() { DestroyWindow(hwnd); }
  size_t Count(uint32_t message) const {
    size_t n = 0;
    // The comparison adds 1 for each match and 0 otherwise.
    for (const auto& r : seen) n += r.message == message;
    return n;
  }
};

TEST(Windows, HandlesAreUniqueAndDescribeTheirWindow) {
  std::string cls = UniqueName("Cls");
  // a and b share a class, and only a starts visible. The child has a class of its own and a as
  // its parent.
  RecordingWindow a(cls, true), b(cls);
  RecordingWindow child(cls + "child", true, a.hwnd);
  ASSERT_NE(a.hwnd, 0u);
  EXPECT_NE(a.hwnd, b.hwnd);
  // Real handles lie above kBroadcast, so no window is mistaken for a broadcast.
  EXPECT_GT(a.hwnd, kBroadcast);
  EXPECT_EQ(a.Count(WM_CREATE), 1u);
  EXPECT_TRUE(IsWindowVisible(a.hwnd));
  EXPECT_FALSE(IsWindowVisible(b.hwnd));
  EXPECT_TRUE(ShowWindow(b.hwnd, true));
  EXPECT_TRUE(IsWindowVisible(b.hwnd));
  EXPECT_EQ(GetClassName(a.hwnd), cls);
  EXPECT_TRUE(SetWindowText(a.hwnd, "Palvex Client"));
  EXPECT_EQ(GetWindowText(a.hwnd), "Palvex Client");
  uint32_t pid = 0;
  // Returns the owning thread's id and stores the process id through the pointer.
  EXPECT_EQ(GetWindowThreadProcessId(a.hwnd, &pid), CurrentThreadId());
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(FindWindow(cls, "PALVEX client"), a.hwnd) << "class and title without case";
  EXPECT_EQ(FindWindow(std::nullopt, "Palvex Client"), a.hwnd);
  EXPECT_EQ(FindWindow(cls + "child", std::nullopt), 0u) << "child windows are not top-level";
  int mine = 0;
  // Returning true keeps the enumeration going. Only a and b carry cls, so the count is 2.
  EnumWindows([&](Hwnd h) {
    mine += GetClassName(h) == cls;
    return true;
  });
  EXPECT_EQ(mine, 2);
  // The handle is copied so it can be checked after the window is gone. Posting to it then fails.
  Hwnd gone = b.hwnd;
  EXPECT_TRUE(DestroyWindow(gone));
  EXPECT_EQ(b.Count(WM_DESTROY), 1u);
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_FALSE(PostMessage(gone, WM_USER, 0, 0));
}

TEST(Windows, OnlyTheOwningThreadDestroysAndRefusedCreation) {
  RecordingWindow w(UniqueName("own"));
  // Destroying from a thread that does not own the window fails and leaves the window alive.
  std::thread([&] { EXPECT_FALSE(DestroyWindow(w.hwnd)); }).join();
  EXPECT_TRUE(IsWindow(w.hwnd));
  // A procedure that answers -1 to WM_CREATE refuses creation, and CreateWindow then returns 0.
  Hwnd refused = CreateWindow(WindowOptions{UniqueName("no"), ""},
                              [](Hwnd, uint32_t m, WParam, LParam) -> LResult { return m == WM_CREATE ? -1 : 0; });
  EXPECT_EQ(refused, 0u);
}

TEST(Messages, PostedMessagesArriveInOrderAndDispatchToTheProcedure) {
  RecordingWindow w(UniqueName("post"));
  // All 100 posts are queued before anything is read, with wParam i and lParam -i.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostMessage(w.hwnd, WM_USER + 1, i, -i));
  // The quit message is queued behind the posts. GetMessage returns false when it takes WM_QUIT
  // and leaves it in m, with the exit code in wParam.
  PostQuitMessage(3);
  Message m;
  int expected = 0;
  while (GetMessage(&m)) {
    EXPECT_EQ(m.hwnd, w.hwnd);
    EXPECT_EQ(m.wParam, static_cast<WParam>(expected++));
    DispatchMessage(m);
  }
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(expected, 100);
  EXPECT_EQ(w.Count(WM_USER + 1), 100u);
}

TEST(Messages, ThreadMessagesAndQueueDescriptor) {
  std::atomic<uint32_t> tid{0};
  Signal ready;
  std::thread receiver([&] {
    // The descriptor is taken before tid is published and ready is signalled, so the queue exists
    // by the time the sender posts.
    int fd = QueueDescriptor();
    tid = CurrentThreadId();
    ready.Notify();
    // An outside loop: poll, then take what is there (a wake-up may come early,
    // when the sender has connected but not yet sent).
    Message m;
    bool got = false;
    // Up to 100 polls of 100 ms each, about ten seconds in all.
    for (int i = 0; i < 100 && !got; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) got = PeekMessage(&m);
    }
    ASSERT_TRUE(got);
    // A thread message has no window, so its hwnd is 0.
    EXPECT_EQ(m.hwnd, 0u);
    EXPECT_EQ(m.message, WM_APP + 5);
    EXPECT_EQ(m.lParam, 77);
    EXPECT_FALSE(PeekMessage(&m));
  });
  ready.Await();
  EXPECT_TRUE(PostThreadMessage(tid, WM_APP + 5, 0, 77));
  receiver.join();
  EXPECT_FALSE(PostThreadMessage(tid, WM_APP, 0, 0)) << "the thread and its queue are gone";
}

TEST(Messages, AQueueHoldsThousandsOfPostsFromOneThreadWhateverTheHostsSocketLimits) {
  Hwnd target = 0;
  Signal ready, drain;
  std::vector<WParam> received;
  std::thread owner([&] {
    target = CreateWindow(WindowOptions{UniqueName("full"), ""}, [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
    ready.Notify();
    drain.Await();  // reads nothing until the sender has filled the queue
    Message m;
    while (GetMessage(&m) && m.message == WM_USER) received.push_back(m.wParam);
  });
  ready.Await();
  ASSERT_NE(target, 0u);
  // Counts posts until PostMessage refuses one because the queue is full, stopping at 100000.
  WParam accepted = 0;
  while (accepted < 100000 && PostMessage(target, WM_USER, accepted, 0)) ++accepted;
  // A few thousand (4400 on Linux 6, 5300 on Linux 5), and no more where a host
  // allows larger socket buffers (one 4 MB buffer alone holds some 5460): a
  // program that works on one host works on another.
  EXPECT_GE(accepted, 3000u);
  EXPECT_LT(accepted, 5400u);
  drain.Notify();
  // Room comes back as the owner reads; the quit message goes after the rest.
  bool posted = false;
  // Up to 1000 tries, 10 ms apart, while the owner frees room.
  for (int i = 0; i < 1000 && !posted; ++i) {
    posted = PostMessage(target, WM_QUIT, 0, 0);
    if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(posted);
  owner.join();
  ASSERT_EQ(received.size(), accepted) << "every accepted post arrives";
  for (WParam i = 0; i < accepted; ++i) ASSERT_EQ(received[i], i) << "in order";
}

TEST(Messages, PostsKeepTheirOrderWhileAQueueFillsAndDrainsAtOnce) {
  // 20000 is several times what a full queue holds, so the sender must retry refused posts.
  constexpr WParam kPosts = 20000;
  Hwnd target = 0;
  Signal ready;
  WParam expected = 0;
  bool inOrder = true;
  std::thread owner([&] {
    target = CreateWindow(WindowOptions{UniqueName("flood"), ""}, [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
    ready.Notify();
    Message m;
    while (GetMessage(&m) && m.message == WM_USER) {
      // The first post that arrives out of order clears inOrder for good.
      inOrder &= m.wParam == expected++;
      if (m.wParam % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets the queue fill
    }
  });
  ready.Await();
  ASSERT_NE(target, 0u);
  // A refused post is retried until it is accepted, never skipped, so the values arrive exactly as
  // 0 to kPosts - 1.
  for (WParam i = 0; i < kPosts; ++i)
    while (!PostMessage(target, WM_USER, i, 0)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  while (!PostMessage(target, WM_QUIT, 0, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  owner.join();
  EXPECT_EQ(expected, kPosts);
  EXPECT_TRUE(inOrder);
}

TEST(Messages, SendToAnotherThreadWaitsForTheAnswerAndNotifyDoesNot) {
  Hwnd target = 0;
  Signal ready, release;
  std::atomic<int> notified{0};
  std::thread owner([&] {
    // The procedure answers 3 * w, so a send with w = 14 answers 42.
    target = CreateWindow(WindowOptions{UniqueName("send"), ""}, [&](Hwnd, uint32_t m, WParam w, LParam) -> LResult {
      if (m == WM_USER + 2) ++notified;
      // WM_CLOSE ends the owner's loop by queuing a quit message.
      if (m == WM_CLOSE) PostQuitMessage(0);
      return static_cast<LResult>(w * 3);
    });
    ready.Notify();
    release.Await();
    Message m;
    while (GetMessage(&m)) DispatchMessage(m);
  });
  ready.Await();
  // Returns true even though the owner is still blocked on release and has not read anything.
  EXPECT_TRUE(SendNotifyMessage(target, WM_USER + 2, 0, 0)) << "returns before the owner pumps";
  EXPECT_EQ(notified.load(), 0);
  release.Notify();
  // Blocks until the owner dispatches the message. The notify queued earlier is handled first, so
  // notified is 1 once the send returns.
  EXPECT_EQ(SendMessage(target, WM_USER, 14, 0), 42);
  EXPECT_EQ(notified.load(), 1);
  SendMessage(target, WM_CLOSE, 0, 0);
  owner.join();
}

TEST(Messages, SendToAWindowThatNeverAnswersTimesOut) {
  Hwnd target = 0;
  Signal ready, done;
  std::thread owner([&] {
    target = CreateWindow(WindowOptions{UniqueName("mute"), ""}, [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 1; });
    ready.Notify();
    done.Await();  // never pumps
  });
  ready.Await();
  LResult result = 99;
  // The owner never pumps, so the 50 ms wait expires and the call returns false.
  EXPECT_FALSE(SendMessageTimeout(target, WM_USER, 0, 0, 50, &result));
  done.Notify();
  owner.join();
}

TEST(Timers, FireOnTheOwningLoopAndFollowTheVirtualClock) {
  VirtualClock clock(5000);
  ScopedClock scoped(clock);
  RecordingWindow w(UniqueName("timer"));
  // A window timer with id 4567 and a 250 ms period; SetTimer returns that id.
  ASSERT_EQ(SetTimer(w.hwnd, 4567, 250), 4567u);
  int callbacks = 0;
  // With no window and id 0, SetTimer chooses the id itself. DispatchMessage runs the callback.
  uintptr_t threadTimer = SetTimer(0, 0, 100, [&](Hwnd, uint32_t, uintptr_t, uint32_t) { ++callbacks; });
  ASSERT_NE(threadTimer, 0u);
  Message m;
  // With nothing queued, GetMessage moves the virtual clock to the earliest due time. That is the
  // thread timer at 5000 + 100 = 5100, ahead of the window timer at 5250.
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, threadTimer);
  EXPECT_EQ(clock.NowMs(), 5100u);
  DispatchMessage(m);
  EXPECT_EQ(callbacks, 1);
  // The thread timer's second period falls due at 5200, still before 5250.
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.wParam, threadTimer);
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.hwnd, w.hwnd);
  EXPECT_EQ(m.wParam, 4567u);
  EXPECT_EQ(clock.NowMs(), 5250u);
  EXPECT_TRUE(KillTimer(0, threadTimer));
  // A timer that has already been killed cannot be killed again.
  EXPECT_FALSE(KillTimer(0, threadTimer));
  PostMessage(w.hwnd, WM_USER, 0, 0);
  clock.Advance(1000);  // the window timer is due, but the posted message comes first
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_TRUE(KillTimer(w.hwnd, 4567));
  // With both timers killed and the queue empty, the 10 ms wait returns false.
  EXPECT_FALSE(WaitMessage(10)) << "nothing left: the wait times out";
}

TEST(Timers, RealClockTimerWakesTheDescriptor) {
  RecordingWindow w(UniqueName("realtimer"));
  ASSERT_NE(SetTimer(w.hwnd, 1, 20), 0u);
  // The descriptor wakes for the timer; other messages may come first, so
  // read until the timer message or a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timerSeen = false;
  while (!timerSeen && std::chrono::steady_clock::now() < deadline) {
    pollfd p{QueueDescriptor(), POLLIN, 0};
    // Each poll waits at most 1 s, so the deadline is checked regularly.
    if (poll(&p, 1, 1000) != 1) continue;
    Message m;
    while (!timerSeen && PeekMessage(&m)) timerSeen = m.message == WM_TIMER && m.hwnd == w.hwnd;
  }
  EXPECT_TRUE(timerSeen) << "the queue descriptor woke for the timer";
  KillTimer(w.hwnd, 1);
}

TEST(Timers, TheQueueDescriptorFollowsTheVirtualClock) {
  VirtualClock clock(7000);
  ScopedClock scoped(clock);
  RecordingWindow w(UniqueName("virtualtimer"));
  int fd = QueueDescriptor();
  ASSERT_GE(fd, 0);
  Message m{};
  while (PeekMessage(&m)) {
  }  // whatever earlier tests of this process left behind
  struct Step {
    const char* label;
    std::function<void()> act;
    int pollMs;  // how long the descriptor may take to wake
    // Whether poll should report the descriptor readable after the step.
    bool readable;
  };
  // Each step relies on the state the previous one left. Timer 3, set at 7000 with a 500 ms
  // period, is due at 7500. Its message is then taken, and advancing to 8000 makes it due again.
  const Step steps[] = {
      {"a new timer is not due", [&] { ASSERT_EQ(SetTimer(w.hwnd, 3, 500), 3u); }, 0, false},
      {"real time passing does not make it due", [] {}, 700, false},
      {"virtual time reaching it does", [&] { clock.Advance(500); }, 0, true},
      {"taking its message waits for the next period",
       [&] {
         ASSERT_TRUE(PeekMessage(&m));
         EXPECT_EQ(m.message, WM_TIMER);
       },
       0, false},
      {"advancing from another thread wakes it", [&] { std::thread([&] { clock.Advance(500); }).join(); }, 0, true},
      {"a destroyed window's timer no longer wakes it",
       [&] {
         EXPECT_TRUE(DestroyWindow(w.hwnd));
         // The 5000 ms advance covers many periods, yet nothing wakes the descriptor once the
         // window is gone.
         clock.Advance(5000);
       },
       0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.act();
    pollfd p{fd, POLLIN, 0};
    // A pollMs of 0 checks readiness at that moment. Only the real-time step waits 700 ms.
    EXPECT_EQ(poll(&p, 1, step.pollMs) == 1, step.readable);
  }
  EXPECT_FALSE(PeekMessage(&m));
}

TEST(ModalLoops, NestAndEndFromTheirProcedures) {
  ModalLoop outer, inner;
  std::vector<std::string> order;
  // The procedure is entered again by each modal loop while earlier calls to it are still running.
  Hwnd hwnd = CreateWindow(WindowOptions{UniqueName("modal"), ""}, [&](Hwnd h, uint32_t m, WParam w, LParam) -> LResult {
    if (m == WM_USER) {  // opens a dialog that opens another
      order.push_back("open outer");
      PostMessage(h, WM_USER + 1, 0, 0);
      // Run dispatches messages until End is called, then returns the value passed to End.
      order.push_back("outer ended " + std::to_string(outer.Run()));
    } else if (m == WM_USER + 1) {
      order.push_back("open inner");
      PostMessage(h, WM_USER + 2, 0, 0);
      order.push_back("inner ended " + std::to_string(inner.Run()));
      // Runs only after inner.Run has returned. w is 0 here, so the outer loop ends with 1.
      outer.End(static_cast<int>(w) + 1);
    } else if (m == WM_USER + 2) {
      inner.End(7);
    }
    return 0;
  });
  PostMessage(hwnd, WM_USER, 0, 0);
  Message m;
  ASSERT_TRUE(GetMessage(&m));
  // This single dispatch runs the whole nest before returning.
  DispatchMessage(m);
  EXPECT_EQ(order, (std::vector<std::string>{"open outer", "open inner", "inner ended 7", "outer ended 1"}));
  // WM_QUIT ends a modal loop and reaches the loop outside too.
  ModalLoop dialog;
  PostQuitMessage(9);
  // The quit message ends the modal loop, and GetMessage below still sees it with exit code 9.
  dialog.Run();
  EXPECT_FALSE(GetMessage(&m));
  EXPECT_EQ(m.wParam, 9u);
  DestroyWindow(hwnd);
}

}  // namespace
}  // namespace plat
