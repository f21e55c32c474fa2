// The platform's queue served by Qt's loop: messages and timers reach their
// windows, and platform modal loops, Qt message boxes and a quit nest in
// every order without one loop holding up another; a loop of the thread's own
// serves Qt while it waits.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_prompt.h"
#include "plat/prompt.h"
#include "plat/window.h"
#include "qt_test_support.h"

namespace desktop {
namespace {

using testing::ClickBox;
using testing::OpenBox;
using testing::Person;

constexpr uint32_t kShowBox = plat::WM_USER + 1;
constexpr uint32_t kEndDialog = plat::WM_USER + 2;
constexpr uint32_t kInnerDialog = plat::WM_USER + 3;

class LoopNesting : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    loop_ = std::make_unique<DesktopLoop>();
    ASSERT_TRUE(loop_->Valid());
    InstallDesktopPrompt();
    plat::WindowOptions options;
    options.className = "NestingTest";
    window_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      return Proc(h, m, w, l);
    });
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    plat::DestroyWindow(window_);
    RemoveDesktopPrompt();
    loop_.reset();
  }

  plat::LResult Proc(plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m == kShowBox) {
      events_.push_back("box");
      answer_ = plat::Prompt::Show("Go on?", "Nesting", plat::PromptButtons::YesNo, plat::PromptIcon::Question);
      events_.push_back("answered");
      if (w) dialog_.End(7);
      return 0;
    }
    if (m == kEndDialog) {
      events_.push_back("ended");
      dialog_.End(3);
      return 0;
    }
    if (m == kInnerDialog) {
      events_.push_back("inner open");
      plat::SetTimer(window_, 1, 20);
      inner_.Run();
      events_.push_back("inner closed");
      return 0;
    }
    if (m == plat::WM_TIMER && w == 1) {
      plat::KillTimer(window_, 1);
      inner_.End(5);
      return 0;
    }
    return plat::DefWindowProc(h, m, w, l);
  }

  std::unique_ptr<DesktopLoop> loop_;
  plat::Hwnd window_ = 0;
  plat::ModalLoop dialog_, inner_;
  plat::PromptAnswer answer_ = plat::PromptAnswer::Ok;
  std::vector<std::string> events_;
};

bool Has(const std::vector<std::string>& events, const std::string& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST_F(LoopNesting, DialogOpensABoxThatClosesFirst) {
  Person person;
  person.Then("box open", [] { return OpenBox() != nullptr; }, [] { ClickBox(QMessageBox::No); });
  plat::PostMessage(window_, kShowBox, 1, 0);
  EXPECT_EQ(dialog_.Run(), 7);
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(events_, (std::vector<std::string>{"box", "answered"}));
  EXPECT_EQ(answer_, plat::PromptAnswer::No);
  EXPECT_EQ(OpenBox(), nullptr);
}

TEST_F(LoopNesting, DialogEndsWhileItsBoxIsOpenAndReturnsOnceTheBoxIsAnswered) {
  Person person;
  person.Then("box open", [] { return OpenBox() != nullptr; },
              [this] { plat::PostMessage(window_, kEndDialog, 0, 0); });
  person.Then("dialog ended under the box", [this] { return Has(events_, "ended"); },
              [] { ClickBox(QMessageBox::Yes); });
  plat::PostMessage(window_, kShowBox, 0, 0);
  EXPECT_EQ(dialog_.Run(), 3);
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(events_, (std::vector<std::string>{"box", "ended", "answered"}));
  EXPECT_EQ(answer_, plat::PromptAnswer::Yes);
}

TEST_F(LoopNesting, BoxOpenedFromQtRunsAPlatformDialogThatEndsFirst) {
  Person person;
  person.Then("start", [] { return true; }, [this] {
    // A box opened by Qt itself, outside any platform message.
    answer_ = plat::Prompt::Show("Outer", "Nesting", plat::PromptButtons::OkCancel);
    events_.push_back("outer answered");
    dialog_.End(1);
  });
  person.Then("box open", [] { return OpenBox() != nullptr; },
              [this] { plat::PostMessage(window_, kInnerDialog, 0, 0); });
  person.Then("inner dialog over", [this] { return Has(events_, "inner closed"); },
              [] { ClickBox(QMessageBox::Cancel); });
  EXPECT_EQ(dialog_.Run(), 1);
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(events_, (std::vector<std::string>{"inner open", "inner closed", "outer answered"}));
  EXPECT_EQ(answer_, plat::PromptAnswer::Cancel);
}

TEST_F(LoopNesting, QuitWhileABoxIsOpenEndsTheBoxTheDialogAndTheLoopOutside) {
  Person person;
  person.Then("box open", [] { return OpenBox() != nullptr; },
              [] { plat::PostThreadMessage(plat::CurrentThreadId(), plat::WM_QUIT, 4, 0); });
  plat::ModalLoop outer;
  // The dialog runs inside the outer loop, from a message.
  plat::WindowOptions options;
  options.className = "NestingOuter";
  int dialogResult = -1;
  const plat::Hwnd starter = plat::CreateWindow(options, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m == plat::WM_USER) {
      plat::PostMessage(window_, kShowBox, 1, 0);
      dialogResult = dialog_.Run();
      events_.push_back("dialog over");
      return plat::LResult{0};
    }
    return plat::DefWindowProc(h, m, w, l);
  });
  plat::PostMessage(starter, plat::WM_USER, 0, 0);
  outer.Run();
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(events_, (std::vector<std::string>{"box", "answered", "dialog over"}));
  EXPECT_EQ(answer_, plat::PromptAnswer::Yes) << "a box ended by the quit answers its first button";
  EXPECT_EQ(dialogResult, 7) << "the box's window procedure ended the dialog before the quit reached it";
  EXPECT_EQ(OpenBox(), nullptr);
  plat::DestroyWindow(starter);
  plat::Message left;
  EXPECT_TRUE(plat::PeekMessage(&left) && left.message == plat::WM_QUIT) << "the quit is handed on outward";
}

// Posted messages and timers arrive while Qt's loop, not the queue's, waits.
TEST(DesktopLoop, PostedMessagesAndTimersArriveInOrder) {
  testing::App();
  DesktopLoop loop;
  ASSERT_TRUE(loop.Valid());
  plat::ModalLoop modal;
  std::vector<int> got;
  plat::WindowOptions options;
  options.className = "LoopOrder";
  const plat::Hwnd w = plat::CreateWindow(options, [&](plat::Hwnd h, uint32_t m, plat::WParam wp, plat::LParam l) {
    if (m == plat::WM_USER) got.push_back(static_cast<int>(wp));
    if (m == plat::WM_TIMER) {
      got.push_back(-1);
      plat::KillTimer(h, 9);
      modal.End(0);
    }
    return plat::DefWindowProc(h, m, wp, l);
  });
  for (int i = 0; i < 50; ++i) plat::PostMessage(w, plat::WM_USER, i, 0);
  plat::SetTimer(w, 9, 30);
  modal.Run();
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(got.back(), -1);
  plat::DestroyWindow(w);
}

// A loop of the thread's own (GetMessage, or PeekMessage and WaitMessage)
// waits in Qt's loop: Qt's timers fire meanwhile, and the queue's messages,
// thread messages and the quit included, come back to that loop.
TEST(DesktopLoop, ALoopOfTheThreadsOwnServesQtWhileItWaits) {
  testing::App();
  DesktopLoop loop;
  ASSERT_TRUE(loop.Valid());
  constexpr uint32_t kFromQt = plat::WM_USER + 5;
  const uint32_t self = plat::CurrentThreadId();
  const auto getMessage = [] {
    plat::Message m;
    plat::GetMessage(&m);
    return m;
  };
  const auto peekAndWait = [] {
    plat::Message m;
    while (!plat::PeekMessage(&m)) plat::WaitMessage();
    return m;
  };
  const struct {
    const char* name;
    std::function<plat::Message()> next;
  } loops[] = {{"GetMessage", getMessage}, {"PeekMessage and WaitMessage", peekAndWait}};
  QObject scope;  // Qt's timers of this test end with it
  for (const auto& own : loops) {
    // Hang guard: a wait that serves no Qt ends with this timer's message.
    const uintptr_t guard = plat::SetTimer(0, 0, 10000);
    bool fired = false;
    QTimer::singleShot(20, &scope, [&] {
      fired = true;
      plat::PostThreadMessage(self, kFromQt, 7, 0);
    });
    plat::Message m = own.next();
    EXPECT_TRUE(fired) << own.name;
    EXPECT_EQ(m.message, kFromQt) << own.name;
    EXPECT_EQ(m.wParam, 7u) << own.name;

    QTimer::singleShot(10, &scope, [] { plat::PostQuitMessage(4); });
    m = own.next();
    plat::KillTimer(0, guard);
    EXPECT_EQ(m.message, plat::WM_QUIT) << own.name;
    EXPECT_EQ(m.wParam, 4u) << own.name;
  }
  // A wait with a time-out ends on it, Qt served meanwhile.
  bool fired = false;
  QTimer::singleShot(5, &scope, [&] { fired = true; });
  EXPECT_FALSE(plat::WaitMessage(100));
  EXPECT_TRUE(fired);
}

// Loops nested in that wait serve the queue as ever: a Qt loop run by a Qt
// event, and a platform modal loop run from a window message inside it.
TEST(DesktopLoop, LoopsNestedInTheThreadsOwnWaitServeTheQueue) {
  testing::App();
  DesktopLoop loop;
  ASSERT_TRUE(loop.Valid());
  constexpr uint32_t kInQtLoop = plat::WM_USER + 1, kInModal = plat::WM_USER + 2, kDone = plat::WM_USER + 3;
  const uint32_t self = plat::CurrentThreadId();
  QEventLoop nested;
  plat::ModalLoop modal;
  std::vector<std::string> events;
  plat::WindowOptions options;
  options.className = "LoopInWait";
  const plat::Hwnd w = plat::CreateWindow(options, [&](plat::Hwnd h, uint32_t m, plat::WParam wp, plat::LParam l) {
    if (m == kInQtLoop) {
      events.push_back("Qt loop");
      plat::PostMessage(h, kInModal, 0, 0);
      modal.Run();
      nested.quit();
    }
    if (m == kInModal) {
      events.push_back("modal loop");
      modal.End(0);
    }
    return plat::DefWindowProc(h, m, wp, l);
  });
  QTimer::singleShot(10, &nested, [&] {
    plat::PostMessage(w, kInQtLoop, 0, 0);
    nested.exec();
    plat::PostThreadMessage(self, kDone, 0, 0);  // for the loop that waits
  });
  // Hang guards: a wait that serves no Qt ends with the timer's message, a
  // nested Qt loop that serves no queue is ended.
  const uintptr_t guard = plat::SetTimer(0, 0, 10000);
  QTimer::singleShot(10000, &nested, [&] { nested.quit(); });
  plat::Message m;
  ASSERT_TRUE(plat::GetMessage(&m));
  plat::KillTimer(0, guard);
  EXPECT_EQ(m.message, kDone);
  EXPECT_EQ(events, (std::vector<std::string>{"Qt loop", "modal loop"}));
  plat::DestroyWindow(w);
}

}  // namespace
}  // namespace desktop
