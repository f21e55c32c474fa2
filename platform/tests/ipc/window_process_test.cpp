// Windows and messages between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "plat/atoms.h"
#include "plat/runtime.h"
#include "plat/window.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::Signal;
using testing::UniqueName;

// Runs a message loop until WM_QUIT; returns the quit code.
int RunLoop() {
  // GetMessage returns false once WM_QUIT arrives, and m then holds the code passed to
  // PostQuitMessage in its wParam.
  Message m;
  while (GetMessage(&m)) DispatchMessage(m);
  return static_cast<int>(m.wParam);
}

// Waits until a top-level window of `className` exists (another process makes it).
Hwnd AwaitWindow(const std::string& className) {
  // Polls up to 1000 times, 10 ms apart, so it gives up with 0 after about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (Hwnd hwnd = FindWindow(className, std::nullopt)) return hwnd;
    Sleep(10);
  }
  return 0;
}

// A child that creates a visible top-level window of each class, says so
// through `created`, then waits to be killed.
pid_t ChildHoldingWindows(const std::vector<std::string>& classes, Signal& created) {
  // The procedure answers 1 to every message. The child exits 2 if any window fails, and it
  // notifies created only after every window exists.
  return RunChild([&] {
    for (const auto& cls : classes)
      if (!CreateWindow(WindowOptions{cls, "Title", true}, [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 1; }))
        return 2;
    created.Notify();
    pause();
    return 0;
  });
}

TEST(CrossProcess, BroadcastReachesAHiddenTopLevelWindowOfAnotherProcess) {
  std::string cls = UniqueName("tray");
  std::string messageName = UniqueName("Harbeck Plugin");
  pid_t child = RunChild([&] {
    // Both processes register the same string independently, so they arrive at the same message
    // number without passing it to each other.
    uint32_t request = RegisterWindowMessage(messageName);
    // The window is created hidden, yet the broadcast must still reach it. The child quits with 0
    // only if both atom names match, and it deletes the atoms that the sender added.
    Hwnd hwnd = CreateWindow(WindowOptions{cls, "", false}, [&](Hwnd, uint32_t m, WParam w, LParam l) -> LResult {
      if (m == request) {
        bool ok = atoms::Name(static_cast<Atom>(w)) == "I" && atoms::Name(static_cast<Atom>(l)) == "ID-17";
        atoms::Delete(static_cast<Atom>(w));
        atoms::Delete(static_cast<Atom>(l));
        PostQuitMessage(ok ? 0 : 1);
      }
      return 0;
    });
    return hwnd ? RunLoop() : 2;
  });
  ASSERT_NE(AwaitWindow(cls), 0u);
  EXPECT_FALSE(IsWindowVisible(FindWindow(cls, std::nullopt)));
  uint32_t request = RegisterWindowMessage(messageName);
  // atoms::Add makes the two strings into atoms, and the receiver resolves those atoms from wParam
  // and lParam by name.
  EXPECT_TRUE(SendNotifyMessage(kBroadcast, request, atoms::Add("I"), atoms::Add("ID-17")));
  EXPECT_EQ(JoinChild(child), 0);
}

TEST(CrossProcess, SendReturnsTheReceiversAnswer) {
  std::string cls = UniqueName("server");
  pid_t child = RunChild([&] {
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      if (m == WM_CLOSE) PostQuitMessage(0);
      // For example, w = 12 and l = 34 give 12034, and w = 1 and l = -1 give 1000 - 1 = 999.
      if (m == WM_USER) return static_cast<LResult>(w) * 1000 + l;
      return DefWindowProc(h, m, w, l);
    });
    return hwnd ? RunLoop() : 2;
  });
  Hwnd server = AwaitWindow(cls);
  ASSERT_NE(server, 0u);
  EXPECT_EQ(SendMessage(server, WM_USER, 12, 34), 12034);
  LResult result = 0;
  EXPECT_TRUE(SendMessageTimeout(server, WM_USER, 1, -1, 10000, &result));
  EXPECT_EQ(result, 999);
  // WM_CLOSE makes the procedure post quit code 0, which becomes the child's exit code through
  // RunLoop.
  PostMessage(server, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
}

TEST(CrossProcess, AWaitEndsOnceASentMessageHasBeenServed) {
  // The receiver waits for what a sent message's procedure does; serving the
  // send must end its wait, long before the wait's own time-out.
  std::string cls = UniqueName("waiter");
  pid_t child = RunChild([&] {
    bool served = false;
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [&](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      if (m != WM_USER) return DefWindowProc(h, m, w, l);
      served = true;
      return 7;
    });
    if (!hwnd) return 2;
    // WaitMessage returning false means its 120000 ms time-out ran out, which gives exit 3. The
    // loop ends once the procedure has set served during a wait.
    while (!served)
      if (!WaitMessage(120000)) return 3;
    return 0;
  });
  Hwnd waiter = AwaitWindow(cls);
  ASSERT_NE(waiter, 0u);
  EXPECT_EQ(SendMessage(waiter, WM_USER, 0, 0), 7);
  EXPECT_EQ(JoinChild(child), 0) << "the wait ended with the served message, not its time-out";
}

TEST(CrossProcess, TwoProcessesSendingToEachOtherAtOnceDoNotDeadlock) {
  std::string parentClass = UniqueName("left"), childClass = UniqueName("right");
  Signal go;
  // The variable is static so that the capture-less procedure can reach it. It is reset here
  // because a static keeps its value between runs of the test.
  static bool peerDone = false;  // set by the procedure when the child has sent everything
  peerDone = false;
  auto answer = [](Hwnd, uint32_t m, WParam w, LParam) -> LResult {
    if (m == WM_APP) peerDone = true;
    if (m == WM_CLOSE) PostQuitMessage(0);
    return m == WM_USER ? static_cast<LResult>(w) + 1 : 0;
  };
  Hwnd mine = CreateWindow(WindowOptions{parentClass, ""}, answer);
  ASSERT_NE(mine, 0u);
  pid_t child = RunChild([&] {
    Hwnd own = CreateWindow(WindowOptions{childClass, ""}, answer);
    Hwnd peer = AwaitWindow(parentClass);
    if (!own || !peer) return 2;
    // Both processes start sending at the same moment, so each one is waiting on its own send
    // while a send from the other arrives.
    go.Await();
    for (int i = 0; i < 50; ++i)
      if (SendMessage(peer, WM_USER, i, 0) != i + 1) return 1;
    PostMessage(peer, WM_APP, 0, 0);
    return RunLoop();  // serves the parent's sends until it closes the window
  });
  Hwnd peer = AwaitWindow(childClass);
  ASSERT_NE(peer, 0u);
  go.Notify();
  for (int i = 0; i < 50; ++i) {
    LResult result = 0;
    // Each sender must serve the incoming sends while it waits for its own answer, or both would
    // block. The 20 s time-out turns a deadlock into a failure.
    ASSERT_TRUE(SendMessageTimeout(peer, WM_USER, i, 0, 20000, &result));
    EXPECT_EQ(result, i + 1);
  }
  Message m;
  while (!peerDone && GetMessage(&m)) DispatchMessage(m);
  PostMessage(peer, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
  DestroyWindow(mine);
}

TEST(CrossProcess, AProcedureCallsBackTheProcessWaitingForItsAnswer) {
  std::string parentClass = UniqueName("caller"), childClass = UniqueName("callee");
  // The parent doubles; the child's procedure asks the parent to double, then adds one.
  Hwnd mine = CreateWindow(WindowOptions{parentClass, ""}, [](Hwnd, uint32_t m, WParam w, LParam) -> LResult {
    return m == WM_USER + 1 ? static_cast<LResult>(w) * 2 : 0;
  });
  ASSERT_NE(mine, 0u);
  pid_t child = RunChild([&] {
    // The variable is static so that the capture-less procedure can reach it, and it is set before
    // the window exists.
    static Hwnd parent = 0;
    parent = AwaitWindow(parentClass);
    Hwnd own = CreateWindow(WindowOptions{childClass, ""}, [](Hwnd, uint32_t m, WParam w, LParam) -> LResult {
      if (m == WM_CLOSE) PostQuitMessage(0);
      if (m != WM_USER) return 0;
      // This send goes back to the parent while the parent waits in SendMessageTimeout. For
      // example, w = 5 comes back as 5 * 2 + 1 = 11.
      return SendMessage(parent, WM_USER + 1, w, 0) + 1;
    });
    return own && parent ? RunLoop() : 2;
  });
  Hwnd peer = AwaitWindow(childClass);
  ASSERT_NE(peer, 0u);
  for (WParam w = 0; w < 20; ++w) {
    LResult result = 0;
    ASSERT_TRUE(SendMessageTimeout(peer, WM_USER, w, 0, 20000, &result));
    EXPECT_EQ(result, static_cast<LResult>(w * 2 + 1));
  }
  PostMessage(peer, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
  DestroyWindow(mine);
}

TEST(CrossProcess, WindowsOfADeadProcessDisappear) {
  std::string cls = UniqueName("doomed");
  Signal created;
  pid_t child = ChildHoldingWindows({cls}, created);
  ASSERT_TRUE(created.Await());
  Hwnd hwnd = FindWindow(cls, std::nullopt);
  ASSERT_NE(hwnd, 0u);
  kill(child, SIGKILL);
  EXPECT_EQ(JoinChild(child), 128 + SIGKILL);
  // The send to the dead window uses kInfinite, so failing within five seconds shows that the dead
  // owner is detected rather than waited for.
  auto start = std::chrono::steady_clock::now();
  LResult result = 0;
  EXPECT_FALSE(SendMessageTimeout(hwnd, WM_USER, 0, 0, kInfinite, &result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "fails, does not hang";
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(FindWindow(cls, std::nullopt), 0u);
  bool listed = false;
  // Returning true keeps the enumeration going over every window.
  EnumWindows([&](Hwnd h) {
    listed |= h == hwnd;
    return true;
  });
  EXPECT_FALSE(listed);
}

// A listening socket at the queue address of thread `tid`, as an unrelated
// thread of another process that reuses the id would have; -1 on failure.
int ListenAsQueueOf(uint32_t tid) {
  std::string folder = runtime::SessionFolder().string();
  // The address goes through /proc/self/fd/<n> of the folder's descriptor, so the socket path's
  // length does not depend on the folder's.
  int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/queue-" + std::to_string(tid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Removes the dead thread's socket file so that bind can make a new one at the same path.
  unlink(addr.sun_path);
  // The listener is non-blocking, so accept4 in PacketsReceived returns at once when nothing is
  // pending.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0;
  close(folderFd);
  if (!ok) close(fd);
  return ok ? fd : -1;
}

// Packets that reached a listener made by ListenAsQueueOf.
int PacketsReceived(int listener) {
  int packets = 0;
  // Accepts each pending connection without waiting and counts every packet already readable on
  // it. The loop stops at the first accept that fails, meaning none is left.
  for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; close(c)) {
    char buffer[256];
    while (recv(c, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++packets;
  }
  return packets;
}

TEST(CrossProcess, EveryLookUpSeesThatTheOwnerOfAWindowWasKilled) {
  struct LookUp {
    const char* label;
    std::function<bool(Hwnd)> seesItGone;
  };
  const LookUp lookUps[] = {
      {"IsWindow", [](Hwnd h) { return !IsWindow(h); }},
      {"IsWindowVisible", [](Hwnd h) { return !IsWindowVisible(h); }},
      {"GetWindowThreadProcessId",
       [](Hwnd h) {
         uint32_t pid = 1;
         return GetWindowThreadProcessId(h, &pid) == 0 && pid == 0;
       }},
      {"GetClassName", [](Hwnd h) { return GetClassName(h).empty(); }},
      {"GetWindowText", [](Hwnd h) { return GetWindowText(h).empty(); }},
      {"ShowWindow", [](Hwnd h) { return !ShowWindow(h, true); }},
      {"SetWindowText", [](Hwnd h) { return !SetWindowText(h, "x"); }},
      {"PostMessage", [](Hwnd h) { return !PostMessage(h, WM_USER, 0, 0); }},
      {"SendNotifyMessage", [](Hwnd h) { return !SendNotifyMessage(h, WM_USER, 0, 0); }},
      {"SendMessageTimeout",
       [](Hwnd h) {
         LResult result = 0;
         return !SendMessageTimeout(h, WM_USER, 0, 0, 1000, &result);
       }},
  };
  constexpr int kCases = sizeof lookUps / sizeof lookUps[0];
  // One window per look-up, so that no look-up profits from another's sweep.
  std::string cls = UniqueName("killed");
  std::vector<std::string> classes;
  for (int i = 0; i < kCases; ++i) classes.push_back(cls + std::to_string(i));
  Signal created;
  pid_t child = ChildHoldingWindows(classes, created);
  ASSERT_TRUE(created.Await());
  Hwnd windows[kCases];
  // One window per look-up, each found by its own class name; all of them belong to the one child
  // thread.
  for (int i = 0; i < kCases; ++i) ASSERT_NE(windows[i] = FindWindow(cls + std::to_string(i), std::nullopt), 0u);
  // All the windows share the child's one thread, whose queue address is "queue-<tid>" in the
  // session folder.
  uint32_t tid = GetWindowThreadProcessId(windows[0]);
  ASSERT_NE(tid, 0u);
  kill(child, SIGKILL);
  ASSERT_EQ(JoinChild(child), 128 + SIGKILL);
  // Another process's thread now answers at the dead thread's queue address.
  int impostor = ListenAsQueueOf(tid);
  ASSERT_GE(impostor, 0);
  // Each look-up must report its window gone, even though a live socket now answers at the dead
  // thread's address.
  for (int i = 0; i < kCases; ++i) EXPECT_TRUE(lookUps[i].seesItGone(windows[i])) << lookUps[i].label;
  EXPECT_EQ(PacketsReceived(impostor), 0) << "nothing reached the unrelated thread";
  close(impostor);
}

TEST(CrossProcess, QueueFilesOfAKilledProcessAreRemoved) {
  // Makes sure this thread has a queue of its own, whose file is checked at the end of the test.
  ASSERT_GE(QueueDescriptor(), 0);
  const auto folder = runtime::SessionFolder();
  auto queueFile = [&](uint32_t tid) { return folder / ("queue-" + std::to_string(tid)); };
  std::string cls = UniqueName("leaves");
  Signal created;
  pid_t child = ChildHoldingWindows({cls}, created);
  ASSERT_TRUE(created.Await());
  uint32_t tid = GetWindowThreadProcessId(FindWindow(cls, std::nullopt));
  ASSERT_NE(tid, 0u);
  kill(child, SIGKILL);
  ASSERT_EQ(JoinChild(child), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(queueFile(tid))) << "a killed process cannot remove its own";
  // The enumeration sweeps away the queue file of the dead thread.
  EnumWindows([](Hwnd) { return true; });
  EXPECT_FALSE(std::filesystem::exists(queueFile(tid)));
  EXPECT_TRUE(std::filesystem::exists(queueFile(CurrentThreadId()))) << "a live thread's queue stays";
}

TEST(CrossProcess, SendToAProcessThatDiesWhileAnsweringFails) {
  std::string cls = UniqueName("dies");
  pid_t child = RunChild([&] {
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [](Hwnd, uint32_t m, WParam, LParam) -> LResult {
      // _exit ends the child in the middle of the call, so a send with kInfinite must fail rather
      // than hang. result starts at 5 so that anything written to it can be seen.
      if (m == WM_USER) _exit(0);  // crashes in the middle of the call
      return 0;
    });
    return hwnd ? RunLoop() : 2;
  });
  Hwnd hwnd = AwaitWindow(cls);
  ASSERT_NE(hwnd, 0u);
  LResult result = 5;
  EXPECT_FALSE(SendMessageTimeout(hwnd, WM_USER, 0, 0, kInfinite, &result));
  JoinChild(child);
}

// After the first send on a link, sends go through the link's shared channel
// while notifies still take the link: the tests below run their sends past
// that first one.

TEST(CrossProcess, SendsAndNotifiesOfOneThreadArriveInTheOrderMade) {
  std::string cls = UniqueName("orderly");
  pid_t child = RunChild([&] {
    WParam expected = 0;
    int outOfOrder = 0;
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [&](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      if (m == WM_CLOSE) PostQuitMessage(outOfOrder == 0 ? 0 : 1);
      if (m != WM_USER && m != WM_USER + 1) return DefWindowProc(h, m, w, l);
      outOfOrder += w != expected;
      expected = w + 1;
      return static_cast<LResult>(w) * 3;
    });
    return hwnd ? RunLoop() : 2;
  });
  Hwnd server = AwaitWindow(cls);
  ASSERT_NE(server, 0u);
  // Notifies go out where w % 3 == 1 and sends everywhere else: 0 is sent, 1 notified, 2 sent. The
  // receiver counts every w that does not follow the one before it.
  for (WParam w = 0; w < 300; ++w) {
    if (w % 3 == 1)
      EXPECT_TRUE(SendNotifyMessage(server, WM_USER + 1, w, 0));
    else
      EXPECT_EQ(SendMessage(server, WM_USER, w, 0), static_cast<LResult>(w) * 3);
  }
  PostMessage(server, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0) << "the receiver saw the messages out of order";
}

TEST(CrossProcess, AnAnswerAfterItsTimeOutIsDroppedAndLaterSendsGetTheirOwn) {
  std::string cls = UniqueName("late");
  Signal release;
  pid_t child = RunChild([&] {
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [&](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      if (m == WM_CLOSE) PostQuitMessage(0);
      if (m != WM_USER) return DefWindowProc(h, m, w, l);
      if (w != 1) return static_cast<LResult>(w) + 1000;
      release.Await();  // answers only once the sender has given up
      return 111;
    });
    return hwnd ? RunLoop() : 2;
  });
  Hwnd server = AwaitWindow(cls);
  ASSERT_NE(server, 0u);
  // This first send happens before the timed ones, so those go through the link's channel.
  EXPECT_EQ(SendMessage(server, WM_USER, 5, 0), 1005);
  // Time-outs shorter and longer than the sender's first wait on the channel.
  for (uint32_t timeoutMs : {1u, 300u}) {
    SCOPED_TRACE(timeoutMs);
    LResult result = -1;
    // For w = 1 the procedure blocks until release, so the time-out runs out first. The answer 111
    // that arrives later must not be taken as the answer to any later send, each of which expects
    // w + 1000.
    EXPECT_FALSE(SendMessageTimeout(server, WM_USER, 1, 0, timeoutMs, &result));
    release.Notify();
    for (WParam w = 2; w < 30; ++w) EXPECT_EQ(SendMessage(server, WM_USER, w, 0), static_cast<LResult>(w) + 1000);
  }
  PostMessage(server, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
}

TEST(CrossProcess, SendsWaitingForABusyReceiverAreServedOnceItIsFree) {
  // The receiver's procedure is busy with a notify while sends arrive: their
  // senders stop waiting on the channel and serve their own queue meanwhile,
  // and the answers come all the same.
  std::string cls = UniqueName("busy");
  Signal release;
  pid_t child = RunChild([&] {
    Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [&](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      if (m == WM_CLOSE) PostQuitMessage(0);
      // A WM_USER + 2 notify holds the procedure in release.Await, and then the message falls
      // through to DefWindowProc.
      if (m == WM_USER + 2) release.Await();
      if (m != WM_USER) return DefWindowProc(h, m, w, l);
      return static_cast<LResult>(w) + 1000;
    });
    return hwnd ? RunLoop() : 2;
  });
  Hwnd server = AwaitWindow(cls);
  ASSERT_NE(server, 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(SendMessage(server, WM_USER, 1, 0), 1001);
    ASSERT_TRUE(SendNotifyMessage(server, WM_USER + 2, 0, 0));
    std::thread opener([&] {
      Sleep(100);  // most likely after the sender has stopped waiting on the channel alone
      release.Notify();
    });
    // This send arrives while the procedure is busy with the notify, and it still has to return 2
    // + 1000 once the opener frees it.
    EXPECT_EQ(SendMessage(server, WM_USER, 2, 0), 1002);
    opener.join();
  }
  PostMessage(server, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
}

TEST(CrossProcess, ASendToAReceiverThatDiesWhileAnsweringFailsWhicheverWayItWent) {
  struct DeathCase {
    const char* label;
    int sendsBefore;  // 0: the send is the link's first; later ones use its channel
    bool killed;      // killed from outside, or ends itself in the procedure
  };
  const DeathCase cases[] = {
      {"first send, ends itself", 0, false},
      {"later send, ends itself", 3, false},
      {"later send, killed", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // &c - cases is the case's index, which gives each case its own class.
    std::string cls = UniqueName(std::string("dying-") + std::to_string(&c - cases));
    Signal inside;
    pid_t child = RunChild([&] {
      Hwnd hwnd = CreateWindow(WindowOptions{cls, ""}, [&](Hwnd, uint32_t m, WParam w, LParam) -> LResult {
        if (m != WM_USER) return 0;
        // w == 0 answers the warm-up sends with 1, and only w == 1 leads into the procedure's
        // death.
        if (w == 0) return 1;
        if (!c.killed) _exit(0);
        inside.Notify();
        pause();
        return 0;
      });
      return hwnd ? RunLoop() : 2;
    });
    Hwnd hwnd = AwaitWindow(cls);
    ASSERT_NE(hwnd, 0u);
    for (int i = 0; i < c.sendsBefore; ++i) EXPECT_EQ(SendMessage(hwnd, WM_USER, 0, 0), 1);
    std::thread killer([&] {
      // The killer kills the child only once it is inside the procedure. In the cases where the
      // child ends itself, the Notify after the send lets the killer return.
      if (c.killed && inside.Await()) kill(child, SIGKILL);
    });
    LResult result = 5;
    EXPECT_FALSE(SendMessageTimeout(hwnd, WM_USER, 1, 0, kInfinite, &result));
    if (!c.killed) inside.Notify();  // the killer waits for nothing
    killer.join();
    JoinChild(child);
  }
}

TEST(CrossProcess, SendsNestBothWaysWhileEachSenderWaits) {
  // Each procedure asks the other process one level down and adds one: every
  // level is a send made while the sender waits for its own.
  std::string parentClass = UniqueName("ping"), childClass = UniqueName("pong");
  // peer is static so the capture-less procedure can send to it. In the child it names the
  // parent's window, and in the parent the child's.
  static Hwnd peer = 0;
  auto procedure = [](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
    if (m == WM_CLOSE) PostQuitMessage(0);
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    // Each level adds one and level 0 answers 1, so depth d returns d + 1. For depth 2: child (w =
    // 2) asks parent (w = 1), which asks child (w = 0) and gets 1, so 1 + 1 + 1 = 3.
    return w == 0 ? 1 : SendMessage(peer, WM_USER, w - 1, 0) + 1;
  };
  Hwnd mine = CreateWindow(WindowOptions{parentClass, ""}, procedure);
  ASSERT_NE(mine, 0u);
  pid_t child = RunChild([&] {
    peer = AwaitWindow(parentClass);
    Hwnd own = CreateWindow(WindowOptions{childClass, ""}, procedure);
    return own && peer ? RunLoop() : 2;
  });
  peer = AwaitWindow(childClass);
  ASSERT_NE(peer, 0u);
  for (WParam depth : {1, 2, 7, 0, 12, 3}) {
    LResult result = 0;
    // The 60 s time-out leaves room for the chains that nest deepest, such as depth 12.
    ASSERT_TRUE(SendMessageTimeout(peer, WM_USER, depth, 0, 60000, &result));
    EXPECT_EQ(result, static_cast<LResult>(depth) + 1);
  }
  PostMessage(peer, WM_CLOSE, 0, 0);
  EXPECT_EQ(JoinChild(child), 0);
  DestroyWindow(mine);
}

}  // namespace
}  // namespace plat
