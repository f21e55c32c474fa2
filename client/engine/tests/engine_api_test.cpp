/*
 * Exercises the public entry points: the reference count kept by EngineInitialize and
 * EngineFinalize, the argument and size checks of extraction, the result of a flat image, and the
 * size and count checks of verification and generalization. The fixture initializes once per test
 * and finalizes until the count is gone, so an early failure leaves no count behind for the next
 * test. Most error cases preset the output size to -7 and check that it is still -7 afterwards,
 * which shows the checks run before anything is written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clientengine/engine.h"

namespace {

// Keeps the engine's count balanced around each test.
class EngineApi : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test when initialization fails.
  void SetUp() override { ASSERT_EQ(EngineInitialize(), 0); }
  // EngineFinalize returns the count that remains, and a test may have initialized more than once.
  // The loop ends at 0 or at the negative not-initialized code.
  void TearDown() override {
    while (EngineFinalize() > 0) {
    }
  }
};

// This test does not use the fixture and expects to start uninitialized. As the count goes 1, 2,
// 1, 0, initialize returns 0 then 1 and finalize returns 1 then 0.
TEST(EngineLifecycle, CountRisesAndFallsAndGuardsUse) {
  EXPECT_EQ(EngineFinalize(), ENGINE_E_NOTINITIALIZED);
  EXPECT_EQ(EngineInitialize(), 0);
  EXPECT_EQ(EngineInitialize(), 1);
  EXPECT_EQ(EngineFinalize(), 1);
  EXPECT_EQ(EngineFinalize(), 0);
  EXPECT_EQ(EngineFinalize(), ENGINE_E_NOTINITIALIZED);
  // Once finalized, extraction and verification refuse with ENGINE_E_NOTINITIALIZED and leave the
  // size untouched.
  std::vector<unsigned char> pixels(256 * 300, 128), out(ENGINE_TEMPLATE_CAPACITY);
  int size = -7;
  EXPECT_EQ(EngineExtract(256, 300, pixels.data(), 500, out.data(), &size, nullptr), ENGINE_E_NOTINITIALIZED);
  EXPECT_EQ(size, -7);
  EXPECT_EQ(EngineVerify(out.data(), out.data(), nullptr, nullptr), ENGINE_E_NOTINITIALIZED);
}

struct ImageCase {
  const char* name;
  int width, height, dpi, expected;
};

// As the case names show, a 1000 dpi image is judged at half its size: 30 x 30 becomes 15 x 15,
// and 4100 wide becomes 2050.
TEST_F(EngineApi, ResolutionAndSizeLimitsAreCheckedBeforeAnythingIsWritten) {
  const ImageCase cases[] = {
      {"49 dpi", 256, 300, 49, ENGINE_E_RESOLUTION},
      {"5001 dpi", 256, 300, 5001, ENGINE_E_RESOLUTION},
      {"15 x 15 working at 1000 dpi", 30, 30, 1000, ENGINE_E_IMAGESIZE},
      {"2050 working pixels wide", 4100, 20, 1000, ENGINE_E_IMAGESIZE},
      {"zero width", 0, 300, 500, ENGINE_E_IMAGESIZE},
      {"negative height", 256, -1, 500, ENGINE_E_IMAGESIZE},
      {"one pixel below the minimum side", 15, 300, 500, ENGINE_E_IMAGESIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At least one byte is allocated, so that data() points into a buffer even for zero or
    // negative sizes.
    std::vector<unsigned char> pixels(size_t(std::max(1, c.width)) * std::max(1, c.height), 200);
    std::vector<unsigned char> out(ENGINE_TEMPLATE_CAPACITY);
    int size = -7;
    EXPECT_EQ(EngineExtract(c.width, c.height, pixels.data(), c.dpi, out.data(), &size, nullptr), c.expected);
    EXPECT_EQ(size, -7);
  }
}

TEST_F(EngineApi, MissingArgumentsAreRefused) {
  std::vector<unsigned char> pixels(64 * 64, 128), out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  EXPECT_EQ(EngineExtract(64, 64, pixels.data(), 500, out.data(), nullptr, nullptr), ENGINE_E_NULLARGUMENT);
  EXPECT_EQ(EngineExtract(64, 64, nullptr, 500, out.data(), &size, nullptr), ENGINE_E_NULLARGUMENT);
  // Only the output buffer is missing here, so the size pointer receives the error code as well as
  // the return value.
  EXPECT_EQ(EngineExtract(64, 64, pixels.data(), 500, nullptr, &size, nullptr), ENGINE_E_NULLARGUMENT);
  EXPECT_EQ(size, ENGINE_E_NULLARGUMENT) << "the size holds the packer's code";
  EXPECT_EQ(EngineVerify(nullptr, out.data(), nullptr, nullptr), ENGINE_E_NULLARGUMENT);
}

// A flat grey image yields a 7-byte template whose count, stored little-endian in bytes 5 and 6,
// is zero.
TEST_F(EngineApi, FlatImageIsLowQualityWithAnEmptyTemplate) {
  std::vector<unsigned char> pixels(256 * 300, 128), out(ENGINE_TEMPLATE_CAPACITY);
  int size = -7;
  EXPECT_EQ(EngineExtract(256, 300, pixels.data(), 500, out.data(), &size, nullptr), ENGINE_W_LOWQUALITY);
  ASSERT_EQ(size, 7);
  EXPECT_EQ(out[5] | out[6] << 8, 0);
  // The flat print is background throughout and written back white.
  for (unsigned char p : pixels) ASSERT_EQ(p, 255);
}

TEST_F(EngineApi, VerifyAndGeneralizeCheckSizesAndCounts) {
  // A 7-byte empty template. A result record of size 24 is refused as out of range, while one of
  // ENGINE_MATCH_RESULT_PAIRS is accepted and gets score 0. A length of 6 is too short.
  const unsigned char empty[7] = {0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00};
  auto record = std::make_unique<EngineMatchResult>();
  record->size = 24;
  EXPECT_EQ(EngineVerifySized(empty, 7, empty, 7, record.get(), nullptr), ENGINE_E_OUTOFRANGE);
  record->size = ENGINE_MATCH_RESULT_PAIRS;
  EXPECT_EQ(EngineVerifySized(empty, 7, empty, 7, record.get(), nullptr), ENGINE_E_NOMATCH);
  EXPECT_EQ(record->score, 0);
  EXPECT_EQ(EngineVerifySized(empty, 6, empty, 7, nullptr, nullptr), ENGINE_E_BADTEMPLATE);

  const unsigned char* three[3] = {empty, empty, empty};
  std::vector<unsigned char> out(ENGINE_TEMPLATE_CAPACITY);
  int size = -7;
  // Generalization needs three captures; two are out of range.
  EXPECT_EQ(EngineGeneralize(2, three, out.data(), &size, nullptr), ENGINE_E_OUTOFRANGE);
  EXPECT_EQ(EngineGeneralize(3, nullptr, out.data(), &size, nullptr), ENGINE_E_NULLARGUMENT);
  EXPECT_EQ(EngineGeneralize(3, three, out.data(), nullptr, nullptr), ENGINE_E_NULLARGUMENT);
  const int lengths[3] = {7, 7, 5};
  // One length of 5 is below the 7 bytes of the empty template, so the set is refused.
  EXPECT_EQ(EngineGeneralizeSized(3, three, lengths, out.data(), &size, nullptr), ENGINE_E_BADTEMPLATE);
  // Empty captures never agree.
  EXPECT_EQ(EngineGeneralize(3, three, out.data(), &size, nullptr), ENGINE_E_NOMATCH);
  // None of the failing generalizations wrote the size.
  EXPECT_EQ(size, -7);
}

}  // namespace
