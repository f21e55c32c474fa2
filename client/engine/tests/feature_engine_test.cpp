/*
 * Tests the CFeatureEngine wrapper: every call made before Initialize returns -1 and raises one
 * OK-button prompt with a fixed text and caption, and a second Initialize is refused while the
 * wrapper keeps exactly one engine reference until its destructor gives it up. The fixture clears
 * the prompt recorder before and after each test, so no box can carry over between cases, and
 * ExpectOneBox clears it again after checking, so each following call's box is seen alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientengine/feature_engine.h"
#include "plat/prompt.h"

namespace {

class FeatureEngine : public ::testing::Test {
 protected:
  void SetUp() override { plat::Prompt::ClearRecords(); }
  void TearDown() override { plat::Prompt::ClearRecords(); }

  // An ASSERT in this helper returns only from the helper, so the calling test carries on after a
  // failed count.
  static void ExpectOneBox(const std::string& text, const std::string& caption) {
    const auto records = plat::Prompt::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, text);
    EXPECT_EQ(records[0].caption, caption);
    EXPECT_EQ(records[0].buttons, plat::PromptButtons::Ok);
    plat::Prompt::ClearRecords();
  }
};

TEST_F(FeatureEngine, CallsBeforeInitializeAreRefusedWithABox) {
  CFeatureEngine engine;
  std::vector<unsigned char> pixels(64 * 64, 128), out(ENGINE_TEMPLATE_CAPACITY);
  // The -7 is a sentinel: a refused Extract must leave size untouched.
  int size = -7;
  EXPECT_EQ(engine.Extract(64, 64, pixels.data(), 500, out.data(), &size), -1);
  ExpectOneBox("Extract called without Initialize", "Wrong Function Call");
  EXPECT_EQ(size, -7);
  // Any three pointers do here, since only the refusal and its box are checked.
  unsigned char* three[3] = {out.data(), out.data(), out.data()};
  EXPECT_EQ(engine.Generalize(three, out.data(), &size), -1);
  ExpectOneBox("Generalize called without Initialize", "Wrong Function Call");
  EXPECT_EQ(engine.Verify(out.data(), out.data(), nullptr), -1);
  ExpectOneBox("Verify called without Initialize", "Wrong Function Call");
  EXPECT_EQ(engine.Finalize(), -1);
  ExpectOneBox("Finalize called without Initialize", "Finalize Failed");
}

TEST_F(FeatureEngine, SecondInitializeIsRefusedAndTheCountStaysOne) {
  {
    CFeatureEngine engine;
    EXPECT_EQ(engine.Initialize(), 0);
    EXPECT_TRUE(plat::Prompt::Records().empty());
    EXPECT_EQ(engine.Initialize(), -1);
    ExpectOneBox("Already initialized", "Initialize Failed");
    // One more reference shows the count: the wrapper holds exactly one.
    EXPECT_EQ(EngineInitialize(), 1);
    // Dropping the extra reference returns 1, so the count is back to the wrapper's single
    // reference before Verify runs.
    EXPECT_EQ(EngineFinalize(), 1);
    // A seven-byte template, used as both probe and reference, for which Verify must report
    // ENGINE_E_NOMATCH rather than the not-initialised -1.
    const unsigned char empty[7] = {0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00};
    auto record = std::make_unique<EngineMatchResult>();
    record->size = ENGINE_MATCH_RESULT_PAIRS;
    EXPECT_EQ(engine.Verify(empty, empty, record.get()), ENGINE_E_NOMATCH);
    // LastResult repeats the code of the most recent call.
    EXPECT_EQ(engine.LastResult(), ENGINE_E_NOMATCH);
  }
  // The destructor released the engine.
  EXPECT_EQ(EngineFinalize(), ENGINE_E_NOTINITIALIZED);
  // Neither the no-match result nor the destructor raised a box.
  EXPECT_TRUE(plat::Prompt::Records().empty());
}

}  // namespace
