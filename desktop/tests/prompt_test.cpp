// Prompt's desktop backend: the system's boxes as QMessageBoxes with their
// caption, text, icon and buttons, answered by the person's click; boxes of
// worker threads on the GUI thread.
#include <gtest/gtest.h>

#include <QMessageBox>

#include <atomic>
#include <thread>

#include "desktop/desktop_prompt.h"
#include "plat/prompt.h"
#include "plat/window.h"
#include "qt_test_support.h"

namespace desktop {
namespace {

using testing::ClickBox;
using testing::OpenBox;
using testing::Person;

class DesktopPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    loop_ = std::make_unique<DesktopLoop>();
    InstallDesktopPrompt();
    plat::Prompt::ClearRecords();
  }
  void TearDown() override {
    RemoveDesktopPrompt();
    loop_.reset();
  }
  // Runs Qt's loop until `done` holds.
  void RunUntil(const std::function<bool()>& done) {
    plat::ModalLoop loop;
    Person watcher;
    watcher.Then("done", done, [&] { loop.End(0); });
    loop.Run();
  }
  std::unique_ptr<DesktopLoop> loop_;
};

TEST_F(DesktopPrompt, BoxShowsCaptionTextIconAndButtonsAndAnswersTheClick) {
  struct Case {
    plat::PromptButtons buttons;
    plat::PromptIcon icon;
    QMessageBox::StandardButtons shown;
    QMessageBox::Icon qtIcon;
    QMessageBox::StandardButton click;
    plat::PromptAnswer answer;
  };
  const Case cases[] = {
      {plat::PromptButtons::Ok, plat::PromptIcon::Stop, QMessageBox::Ok, QMessageBox::Critical, QMessageBox::Ok,
       plat::PromptAnswer::Ok},
      {plat::PromptButtons::OkCancel, plat::PromptIcon::Information, QMessageBox::Ok | QMessageBox::Cancel,
       QMessageBox::Information, QMessageBox::Cancel, plat::PromptAnswer::Cancel},
      {plat::PromptButtons::YesNoCancel, plat::PromptIcon::Question,
       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Question, QMessageBox::No,
       plat::PromptAnswer::No},
      {plat::PromptButtons::AbortRetryIgnore, plat::PromptIcon::Exclamation,
       QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Warning, QMessageBox::Ignore,
       plat::PromptAnswer::Ignore},
      {plat::PromptButtons::RetryCancel, plat::PromptIcon::None, QMessageBox::Retry | QMessageBox::Cancel,
       QMessageBox::NoIcon, QMessageBox::Retry, plat::PromptAnswer::Retry},
  };
  for (const Case& c : cases) {
    QString title, text;
    QMessageBox::StandardButtons shown;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Person person;
    person.Then("box open", [] { return OpenBox() != nullptr; }, [&] {
      title = OpenBox()->windowTitle();
      text = OpenBox()->text();
      shown = OpenBox()->standardButtons();
      icon = OpenBox()->icon();
      ClickBox(c.click);
    });
    const plat::PromptAnswer answer = plat::Prompt::Show("Data format error encountered. Rescan the finger.", "Error",
                                                         c.buttons, c.icon);
    EXPECT_TRUE(person.Done());
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Data format error encountered. Rescan the finger.");
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(icon, c.qtIcon);
    EXPECT_EQ(answer, c.answer);
    ASSERT_FALSE(plat::Prompt::Records().empty());
    EXPECT_EQ(plat::Prompt::Records().back().answer, c.answer) << "recorded as the headless boxes are";
  }
}

TEST_F(DesktopPrompt, EscapeOnABoxWithCancelAnswersCancel) {
  Person person;
  person.Then("box open", [] { return OpenBox() != nullptr; }, [] { OpenBox()->reject(); });
  EXPECT_EQ(plat::Prompt::Show("Go on?", "Question", plat::PromptButtons::OkCancel), plat::PromptAnswer::Cancel);
}

TEST_F(DesktopPrompt, WorkerBoxesAreShownOnTheGuiThread) {
  // A worker's notice does not hold the worker...
  std::atomic<bool> noticeReturned{false};
  std::thread notice([&] {
    EXPECT_EQ(plat::Prompt::Show("Socket error.", "palvexclient"), plat::PromptAnswer::Ok);
    noticeReturned = true;
  });
  notice.join();
  EXPECT_TRUE(noticeReturned);
  QString shownText;
  RunUntil([&] {
    if (!OpenBox()) return false;
    shownText = OpenBox()->text();
    return ClickBox(QMessageBox::Ok);
  });
  EXPECT_EQ(shownText, "Socket error.");

  // ...unless the worker asked to wait for the box...
  std::atomic<bool> heldReturned{false};
  std::thread held([&] {
    plat::Prompt::ShowAndWait("Timeout waiting for core server", "palvexclient");
    heldReturned = true;
  });
  bool waitedWhileOpen = false;
  RunUntil([&] {
    if (!OpenBox()) return false;
    waitedWhileOpen = !heldReturned;
    return ClickBox(QMessageBox::Ok);
  });
  held.join();
  EXPECT_TRUE(waitedWhileOpen) << "the worker waits until the box is closed";

  // ...while a worker's question waits for its answer.
  std::atomic<int> answer{0};
  std::thread question(
      [&] { answer = static_cast<int>(plat::Prompt::Show("Retry?", "Scanner", plat::PromptButtons::YesNo)); });
  RunUntil([&] { return OpenBox() && ClickBox(QMessageBox::No); });
  question.join();
  EXPECT_EQ(answer.load(), static_cast<int>(plat::PromptAnswer::No));
}

// A worker waiting for its box goes on when the desktop prompt is removed
// (the GUI thread shows no more boxes then), with the box's first button.
TEST_F(DesktopPrompt, RemovingThePromptReleasesWaitingWorkers) {
  std::atomic<int> answer{0};
  std::thread worker([&] {
    answer = static_cast<int>(plat::Prompt::ShowAndWait("Retry?", "Scanner", plat::PromptButtons::RetryCancel));
  });
  // The box never reaches the screen: Qt's loop does not run until the removal.
  RemoveDesktopPrompt();
  worker.join();
  EXPECT_EQ(answer.load(), static_cast<int>(plat::PromptAnswer::Retry));
  InstallDesktopPrompt();  // for TearDown
}

}  // namespace
}  // namespace desktop
