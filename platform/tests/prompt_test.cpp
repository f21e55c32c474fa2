/*
 * Checks that every Prompt box becomes one PromptRecord whose answer comes from a settable policy
 * and is kept in a shared log. Show and ShowAndWait take the buttons and icon directly, and
 * ShowFlags decodes them from a flag word. When the policy gives an answer the box does not offer,
 * or throws, the box gets its first button. The policy and the log are global to Prompt, so the
 * fixture resets both. The log keeps only the latest 1000 boxes and loses none when several
 * threads show boxes at once.
 */
#include "plat/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plat {
namespace {

class PromptTest : public ::testing::Test {
 protected:
  // Each test starts from the default policy and an empty log, because both outlive any single
  // test.
  void SetUp() override {
    Prompt::ResetPolicy();
    Prompt::ClearRecords();
  }
  // Resetting again on the way out matters because several policies capture test locals by
  // reference, and those locals are gone once the test ends.
  void TearDown() override { Prompt::ResetPolicy(); }
};

TEST_F(PromptTest, FlagsMapToButtonsAndIconsAndTheDefaultAnswerIsTheFirstButton) {
  struct Case {
    const char* name;
    unsigned flags;
    PromptButtons buttons;
    PromptIcon icon;
    PromptAnswer answer;
  };
  // Each row gives a flag word, the buttons and icon it must decode to, and the default policy's
  // answer, which is the set's first button: AbortRetryIgnore gives Abort and YesNoCancel gives
  // Yes. Modality, topmost and default-button bits leave the decode alone, so MB_DEFBUTTON2 still
  // answers Yes. Unknown button or icon values fall back to Ok and no icon.
  const Case cases[] = {
      {"MB_OK", 0x0, PromptButtons::Ok, PromptIcon::None, PromptAnswer::Ok},
      {"MB_OKCANCEL|MB_ICONSTOP", 0x11, PromptButtons::OkCancel, PromptIcon::Stop, PromptAnswer::Ok},
      {"MB_ABORTRETRYIGNORE|MB_ICONQUESTION", 0x22, PromptButtons::AbortRetryIgnore, PromptIcon::Question, PromptAnswer::Abort},
      {"MB_YESNOCANCEL|MB_ICONEXCLAMATION", 0x33, PromptButtons::YesNoCancel, PromptIcon::Exclamation, PromptAnswer::Yes},
      {"MB_YESNO|MB_ICONINFORMATION", 0x44, PromptButtons::YesNo, PromptIcon::Information, PromptAnswer::Yes},
      {"MB_RETRYCANCEL", 0x5, PromptButtons::RetryCancel, PromptIcon::None, PromptAnswer::Retry},
      {"MB_OK|MB_SYSTEMMODAL|MB_TOPMOST", 0x41000, PromptButtons::Ok, PromptIcon::None, PromptAnswer::Ok},
      {"MB_YESNO|MB_DEFBUTTON2|MB_ICONHAND", 0x114, PromptButtons::YesNo, PromptIcon::Stop, PromptAnswer::Yes},
      {"unknown button value", 0x6, PromptButtons::Ok, PromptIcon::None, PromptAnswer::Ok},
      {"unknown icon value", 0x70, PromptButtons::Ok, PromptIcon::None, PromptAnswer::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row so that records[0] is this row's box.
    Prompt::ClearRecords();
    EXPECT_EQ(Prompt::ShowFlags("text", "caption", c.flags), c.answer);
    const auto records = Prompt::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].buttons, c.buttons);
    EXPECT_EQ(records[0].icon, c.icon);
    EXPECT_EQ(records[0].answer, c.answer);
  }
}

// A box the caller waits for says so to the policy (a front end holds a worker
// for it until the box is closed); the policy's answer stands as for any box.
TEST_F(PromptTest, BoxThatHoldsItsCallerSaysSoToThePolicy) {
  std::vector<bool> seen;
  Prompt::SetPolicy([&](const PromptRecord& box) {
    seen.push_back(box.holdsCaller);
    return PromptAnswer::Cancel;
  });
  // Without buttons ShowAndWait shows an Ok box, so the policy's Cancel is not offered and the
  // answer falls back to Ok. With RetryCancel, Cancel stands.
  EXPECT_EQ(Prompt::ShowAndWait("Timeout waiting for core server", "palvexclient"), PromptAnswer::Ok);
  EXPECT_EQ(Prompt::ShowAndWait("Retry?", "Scanner", PromptButtons::RetryCancel), PromptAnswer::Cancel);
  EXPECT_EQ(Prompt::Show("Socket error.", "palvexclient"), PromptAnswer::Ok);
  // Only the two ShowAndWait boxes report holdsCaller, and the policy sees them in call order.
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
  const auto records = Prompt::Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].holdsCaller);
  EXPECT_EQ(records[1].answer, PromptAnswer::Cancel);
  EXPECT_FALSE(records[2].holdsCaller);
}

TEST_F(PromptTest, RecordsEveryBoxAndAnswersByThePolicy) {
  Prompt::SetPolicy([](const PromptRecord& box) {
    return box.caption == "Delete" ? PromptAnswer::No : PromptAnswer::Cancel;
  });
  EXPECT_EQ(Prompt::Show("Delete the template?", "Delete", PromptButtons::YesNo, PromptIcon::Question), PromptAnswer::No);
  EXPECT_EQ(Prompt::Show("Stop?", "Run", PromptButtons::OkCancel), PromptAnswer::Cancel);
  // An answer the box does not offer gives its first button.
  EXPECT_EQ(Prompt::Show("No Match Found.", "Scan", PromptButtons::Ok), PromptAnswer::Ok);
  const auto records = Prompt::Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].caption, "Delete");
  EXPECT_EQ(records[0].text, "Delete the template?");
  EXPECT_EQ(records[0].buttons, PromptButtons::YesNo);
  EXPECT_EQ(records[0].icon, PromptIcon::Question);
  EXPECT_EQ(records[0].answer, PromptAnswer::No);
  EXPECT_EQ(records[1].answer, PromptAnswer::Cancel);
  EXPECT_EQ(records[2].answer, PromptAnswer::Ok);

  // A throwing policy is caught: the RetryCancel box still answers Retry, its first button.
  Prompt::SetPolicy([](const PromptRecord&) -> PromptAnswer { throw std::runtime_error("test policy"); });
  EXPECT_EQ(Prompt::Show("t", "c", PromptButtons::RetryCancel), PromptAnswer::Retry);
  Prompt::ResetPolicy();
  // The default policy, restored, answers with the first button, Yes.
  EXPECT_EQ(Prompt::Show("t", "c", PromptButtons::YesNoCancel), PromptAnswer::Yes);
  Prompt::ClearRecords();
  EXPECT_TRUE(Prompt::Records().empty());
}

TEST_F(PromptTest, APolicyMayLookAtTheRecords) {
  // Records() is callable from inside the policy, so Prompt must not hold its log lock while the
  // policy runs. The first box sees an empty log, so a box is appended only after its answer is
  // known.
  Prompt::SetPolicy([](const PromptRecord&) {
    return Prompt::Records().empty() ? PromptAnswer::Retry : PromptAnswer::Cancel;
  });
  EXPECT_EQ(Prompt::Show("a", "c", PromptButtons::RetryCancel), PromptAnswer::Retry);
  EXPECT_EQ(Prompt::Show("b", "c", PromptButtons::RetryCancel), PromptAnswer::Cancel);
}

TEST_F(PromptTest, ThreadsShowBoxesAtOnceAndNoneIsLost) {
  constexpr int kThreads = 8, kBoxes = 100;
  std::atomic<int> answered{0};
  // answered is atomic because the policy runs on all eight threads at once.
  Prompt::SetPolicy([&](const PromptRecord&) {
    ++answered;
    return PromptAnswer::No;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Box texts are t*100+i, so every text is a distinct number from 0 to 799.
    threads.emplace_back([t] {
      for (int i = 0; i < kBoxes; ++i) {
        EXPECT_EQ(Prompt::Show(std::to_string(t * kBoxes + i), "c", PromptButtons::YesNo), PromptAnswer::No);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kBoxes);
  const auto records = Prompt::Records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kBoxes));
  std::vector<bool> seen(kThreads * kBoxes, false);
  // Marking each parsed text, together with the size check above, shows that no box was lost or
  // recorded twice.
  for (const auto& record : records) seen[std::stoi(record.text)] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kBoxes);
}

TEST_F(PromptTest, OnlyTheLatestBoxesAreKept) {
  // With room for 1000, boxes "0" to "4" are dropped, so the log runs from "5" to "1004".
  for (int i = 0; i < 1005; ++i) Prompt::Show(std::to_string(i), "c");
  const auto records = Prompt::Records();
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().text, "5");
  EXPECT_EQ(records.back().text, "1004");
}

}  // namespace
}  // namespace plat
