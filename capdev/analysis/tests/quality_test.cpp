#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capdev/analysis.h"
#include "params.h"
#include "quality.h"
#include "test_support.h"

namespace capan {
namespace {

class CapanQualityTest : public FreshParams {};

TEST_F(CapanQualityTest, WhiteImageHasNoFinger) {
  const std::vector<uint8_t> white(300 * 300, 255);
  int accepted = -1;
  float score = 9;
  char condition[250], advice[250];
  EXPECT_EQ(qualityScoreEx(white.data(), 300, 300, &accepted, &score, condition, advice), -4);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(std::string(condition), "Image Errors: non-existent.");
  EXPECT_EQ(std::string(advice), "Operator: There doesn't seem to be a finger present. ");
  EXPECT_FLOAT_EQ(score, 0.0f);
  EXPECT_EQ(qualityScore(white.data(), 300, 300), -4);
  // The evaluation rewrites the background and the light and dark limits.
  EXPECT_EQ(algParams()->background, 255);
  EXPECT_EQ(algParams()->lightblur, 225);
  EXPECT_EQ(algParams()->darkblur, 60);
}

TEST_F(CapanQualityTest, FailedEvaluationDoesNotRepeatThePreviousCondition) {
  const std::vector<uint8_t> white(300 * 300, 255);
  ASSERT_EQ(qualityScore(white.data(), 300, 300), -4);
  const std::vector<uint8_t> tiny(50 * 50, 128);
  int accepted = 0;
  char condition[250] = "x";
  EXPECT_EQ(qualityScoreEx(tiny.data(), 50, 50, &accepted, nullptr, condition, nullptr), CAPAN_NOT_EVALUATED);
  EXPECT_EQ(accepted, -99);
  EXPECT_EQ(std::string(condition), "");
  EXPECT_EQ(qualityScore(nullptr, 300, 300), CAPAN_NOT_EVALUATED);
}

TEST_F(CapanQualityTest, RegionsStayInsideTheImage) {
  // Regions larger than the default frame expects reach past the edge of a small
  // image; they are clamped (the sanitizers would see a read outside).
  const int32_t region = 60;
  algSetParam(kIdRegion, &region);
  std::vector<uint8_t> img(64 * 64);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 37) % 251);
  const int r = qualityScore(img.data(), 64, 64);
  EXPECT_TRUE(r == -3 || (r <= -4 && r >= -13 && r != -12) || (r >= 35 && r <= 99)) << r;
  const int32_t huge = 100;
  algSetParam(kIdRegion, &huge);
  EXPECT_EQ(qualityScore(img.data(), 64, 64), CAPAN_NOT_EVALUATED);
}

// A region is rated once its interior (five pixels in from each edge, where the
// mean grey is taken) holds a pixel: from 11 pixels a side. A smaller one has
// no interior and is not rated.
TEST_F(CapanQualityTest, RegionsFromElevenPixelsAreRated) {
  const std::vector<uint8_t> white(300 * 300, 255);
  struct Case {
    int32_t region;
    int expected;
  };
  for (const Case c : {Case{10, CAPAN_NOT_EVALUATED}, Case{11, -4}, Case{13, -4}, Case{15, -4}, Case{16, -4}}) {
    SCOPED_TRACE(c.region);
    algSetParam(kIdRegion, &c.region);
    EXPECT_EQ(qualityScore(white.data(), 300, 300), c.expected);
  }
  // A print, whose regions have directions and ridges, is rated too.
  const std::vector<uint8_t> print = SamplePrint("101_1.tif");
  ASSERT_FALSE(print.empty());
  for (int32_t region = 11; region <= 15; ++region) {
    SCOPED_TRACE(region);
    algSetParam(kIdRegion, &region);
    const int r = qualityScore(print.data(), kHeight, kWidth);
    EXPECT_TRUE((r <= -3 && r >= -13 && r != -12) || (r >= 35 && r <= 99)) << r;
  }
}

TEST_F(CapanQualityTest, SamplePrintsGiveOnlyDefinedResults) {
  for (const char* name : {"101_1.tif", "102_3.tif", "105_5.tif", "110_8.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> img = SamplePrint(name);
    ASSERT_FALSE(img.empty());
    int accepted = -1;
    float score = 0;
    char condition[250], advice[250];
    const int r = qualityScoreEx(img.data(), kHeight, kWidth, &accepted, &score, condition, advice);
    EXPECT_NE(r, -12);
    EXPECT_LE(r, 99);
    EXPECT_EQ(std::string(condition).rfind("Image Errors: ", 0), 0u);
    EXPECT_EQ(std::string(advice).rfind("Operator: ", 0), 0u);
    if (accepted == 1) {
      EXPECT_GE(r, 35);
      EXPECT_EQ(r, static_cast<int>(score * 200));
    } else {
      EXPECT_LT(r, 0);
    }
  }
}

// Sample prints whose right part is painted white: the right-hand regions turn
// light, the side tests fail and the texts follow in the order of the rules.
// A print off-centre on one side only is accepted as 2 and rated minus its
// code; the right side and the top together keep the right side's code.
TEST_F(CapanQualityTest, SideConditionsAndTheirTexts) {
  struct Case {
    const char* print;
    int whiteFrom;  // first white column (kWidth: none)
    int result, accepted;
    const char* condition;
    const char* advice;
  };
  const Case cases[] = {
      {"101_1.tif", 170, -10, 2, "Image Errors: too far left.", "Operator: Center further right on platen. "},
      {"110_8.tif", kWidth, -9, 2, "Image Errors: too low.", "Operator: Position higher up on platen. "},
      {"110_8.tif", 160, -10, 2, "Image Errors: too far left.too low.",
       "Operator: Center further right on platen. Position higher up on platen. "},
      {"104_4.tif", 180, -3, 0, "Image Errors: Poor.", "Operator: Please wipe subject's finger. "},
      {"101_1.tif", kWidth, 71, 1, "Image Errors: good.", "Operator: It's good."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.print) + " white from " + std::to_string(c.whiteFrom));
    std::vector<uint8_t> img = SamplePrint(c.print);
    ASSERT_FALSE(img.empty());
    for (int y = 0; y < kHeight; ++y)
      for (int x = c.whiteFrom; x < kWidth; ++x) img[size_t(y) * kWidth + x] = 255;
    int accepted = -1;
    char condition[250], advice[250];
    EXPECT_EQ(qualityScoreEx(img.data(), kHeight, kWidth, &accepted, nullptr, condition, advice), c.result);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(std::string(condition), c.condition);
    EXPECT_EQ(std::string(advice), c.advice);
  }
}

// The region's sample goes into the evaluation's working image at every
// samplelen-th row and column; the positions it skips keep what the working
// image held (the previous region's sample and scratch rows), so with a step
// above 1 the measures depend on them, with a step of 1 they do not.
TEST_F(CapanQualityTest, SkippedSamplePositionsKeepWhatTheWorkingImageHeld) {
  const std::vector<uint8_t> img = SamplePrint("101_1.tif");
  ASSERT_FALSE(img.empty());
  std::vector<uint8_t*> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = const_cast<uint8_t*>(img.data()) + size_t(y) * kWidth;
  AlgParams p = *algParams();
  const int side = p.region;
  struct Case {
    int32_t samplelen;
    bool differs;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.samplelen);
    p.samplelen = c.samplelen;
    // What the working image held: a flat grey, or ridges (stripes 4 pixels wide).
    auto measure = [&](bool ridges) {
      std::vector<uint8_t> work(size_t(side) * side, 128);
      if (ridges)
        for (size_t k = 0; k < work.size(); ++k) work[k] = (k % size_t(side)) / 4 % 2 ? 230 : 20;
      RegionMeasure m{};
      EXPECT_TRUE(qualityMeasureRegion(rows.data(), 100, 150, p, work.data(), m));
      return m;
    };
    const RegionMeasure flat = measure(false), striped = measure(true);
    const bool differs = flat.direction != striped.direction || flat.share != striped.share ||
                         flat.components != striped.components || flat.merges != striped.merges ||
                         flat.marked != striped.marked;
    EXPECT_EQ(differs, c.differs);
    EXPECT_EQ(flat.mean, striped.mean);  // the mean is taken from the image itself
  }
}

}  // namespace
}  // namespace capan
