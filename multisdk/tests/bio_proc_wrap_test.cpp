// The processing facade: enrolment, stored templates, verification and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bio_proc_wrap.h"
#include "prints.h"

namespace hollis {
namespace {

std::vector<uint8_t> Enrol(CBioProcWrap& proc, const std::vector<std::string>& names, float* lastProgress) {
  std::vector<PrintImage> prints;
  for (const auto& n : names) prints.push_back(LoadPrint("DB1_B", n));
  int32_t error = 0;
  EXPECT_EQ(proc.OpenEnroll(&prints[0].record, 5, 2, &error), kStateOpen);
  int state = kStateOpen;
  float progress = 0, previous = 0;
  int32_t hint = 0;
  for (auto& p : prints) {
    state = proc.DoEnroll(&p.record, &progress, &hint, &error);
    EXPECT_GE(progress, previous);
    previous = progress;
    if (state != kStateMore) break;
  }
  *lastProgress = progress;
  EXPECT_EQ(state, kStateDone) << "error " << error;
  const uint8_t* stored = nullptr;
  if (proc.CloseEnroll(&stored) != kStateDone || !stored) return {};
  EXPECT_GE(error, 1);
  EXPECT_LE(error, 4);
  return std::vector<uint8_t>(stored, stored + kStoredTemplateBytes);
}

TEST(ProcessingFacade, EnrolledTemplateVerifiesItsFingerAndRefusesAnother) {
  CBioProcWrap proc;
  float progress = 0;
  const std::vector<uint8_t> stored = Enrol(proc, {"101_1", "101_2", "101_3", "101_4"}, &progress);
  ASSERT_EQ(stored.size(), size_t(kStoredTemplateBytes));
  EXPECT_EQ(progress, 100.0f);
  // Stored and reloaded: the caller keeps only the bytes.
  const std::vector<uint8_t> reloaded(stored.begin(), stored.end());

  PrintImage same = LoadPrint("DB1_B", "101_5");
  PrintImage other = LoadPrint("DB1_B", "102_1");
  int32_t score = -1, index = -1, error = 0;
  EXPECT_EQ(proc.Verify(&same.record, reloaded.data(), 1, 2, &score, &index, &error), kStateMore) << score;
  EXPECT_GE(score, 1450);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(proc.Verify(&other.record, reloaded.data(), 1, 2, &score, &index, &error), kStateDone) << score;
  EXPECT_LT(score, 1450);
  // A gallery of two: the matching template is found at its index.
  std::vector<uint8_t> gallery(2 * kStoredTemplateBytes, 0);
  std::copy(reloaded.begin(), reloaded.end(), gallery.begin() + kStoredTemplateBytes);
  EXPECT_EQ(proc.Verify(&same.record, gallery.data(), 2, 2, &score, &index, &error), kStateFailed);
  EXPECT_EQ(error, -74);  // a damaged (empty) template ends the comparison
  std::copy(reloaded.begin(), reloaded.end(), gallery.begin());
  EXPECT_EQ(proc.Verify(&same.record, gallery.data(), 2, 2, &score, &index, &error), kStateMore);
  EXPECT_EQ(index, 0);
}

// The stored template holds 500-dpi feature sets: an enrolment of 400-dpi
// samples fails in the engine, with its code, and hands out no template.
TEST(ProcessingFacade, SamplesThatCannotGoIntoTheTemplateFailTheEnrolment) {
  CBioProcWrap proc;
  int32_t error = 0, hint = 0, state = 0;
  float progress = 0;
  PrintImage first = LoadPrint("DB1_B", "101_1");
  ASSERT_EQ(proc.OpenEnroll(&first.record, 5, 2, &error), kStateOpen);
  for (const char* name : {"101_1", "101_2", "101_3", "101_4", "101_5"}) {
    PrintImage print = LoadPrint("DB1_B", name);
    print.record.dpi = print.record.requestedDpi = 400;
    state = proc.DoEnroll(&print.record, &progress, &hint, &error);
    if (state != kStateMore) break;
  }
  EXPECT_EQ(state, kStateFailed);
  EXPECT_LT(error, 0);
  const uint8_t* stored = nullptr;
  EXPECT_EQ(proc.CloseEnroll(&stored), kStateFailed);
  EXPECT_EQ(stored, nullptr);
}

TEST(ProcessingFacade, RefusesBadInput) {
  CBioProcWrap proc;
  PrintImage print = LoadPrint("DB1_B", "101_1");
  int32_t error = 0, score = 0, index = 0;
  float progress = 0;
  int32_t hint = 0;
  std::vector<uint8_t> templ(11 * kStoredTemplateBytes, 0);

  EXPECT_EQ(proc.DoEnroll(&print.record, &progress, &hint, &error), kStateFailed);
  EXPECT_EQ(error, kErrNotAllowed);
  EXPECT_EQ(proc.CloseEnroll(nullptr), kStateFailed);
  EXPECT_EQ(proc.OpenEnroll(&print.record, 11, 2, &error), kStateFailed);
  EXPECT_EQ(error, kErrSampleCount);
  EXPECT_EQ(proc.OpenEnroll(&print.record, 5, 4, &error), kStateFailed);
  EXPECT_EQ(error, kErrKind);

  struct Case {
    const char* name;
    int count;
    int32_t expected;
  };
  // More templates than the facade's tables hold are its own refusal; none at
  // all reaches the matcher, whose code the caller gets.
  constexpr int32_t kMatcherNoGallery = -16;
  for (const Case& c : {Case{"no template", 0, kMatcherNoGallery}, Case{"a negative count", -3, kMatcherNoGallery},
                        Case{"eleven templates", 11, kErrSampleCount}}) {
    error = 0;
    EXPECT_EQ(proc.Verify(&print.record, templ.data(), c.count, 1, &score, &index, &error), kStateFailed) << c.name;
    EXPECT_EQ(error, c.expected) << c.name;
  }

  // Sizes the engine cannot take, and a sensor type it does not know.
  struct SizeCase {
    const char* name;
    int width, height, typeCode;
  };
  const SizeCase sizes[] = {{"wider than 512", 513, 300, 1000}, {"empty", 0, 300, 1000}, {"type 1010", 300, 300, 1010}};
  for (const SizeCase& c : sizes) {
    std::vector<uint8_t> pixels(size_t(std::max(c.width, 1)) * c.height, 128);
    BioImage image = print.record;
    image.width = image.requestedWidth = uint16_t(c.width);
    image.height = image.requestedHeight = uint16_t(c.height);
    image.typeCode = c.typeCode;
    image.pixels = pixels.data();
    ASSERT_EQ(proc.OpenEnroll(&image, 5, 2, &error), kStateOpen);
    EXPECT_EQ(proc.DoEnroll(&image, &progress, &hint, &error), kStateFailed) << c.name;
    EXPECT_EQ(proc.Error(), kErrImage) << c.name;
    EXPECT_EQ(proc.CheckQuality(&image, &error), kStateFailed) << c.name;
    EXPECT_EQ(proc.Error(), kErrImage) << c.name;
  }
}

TEST(ProcessingFacade, QualityAndFeatureExtraction) {
  CBioProcWrap proc;
  PrintImage print = LoadPrint("DB1_B", "102_1");
  int32_t error = 0;
  EXPECT_EQ(proc.CheckQuality(&print.record, &error), kStateOpen);
  std::vector<uint8_t> white(300 * 300, 255);
  BioImage blank = print.record;
  blank.width = blank.height = blank.requestedWidth = blank.requestedHeight = 300;
  blank.pixels = white.data();
  EXPECT_EQ(proc.CheckQuality(&blank, &error), kStateMore);  // poor

  // A buffer below 8192 bytes fails and changes nothing: not the buffer, the
  // length, the error output, nor the facade's own state and error.
  std::vector<uint8_t> out(8192, 0xEE);
  for (int32_t small : {0, 100, 8191}) {
    ASSERT_EQ(proc.CheckQuality(&print.record, &error), kStateOpen);
    int32_t length = small;
    error = 12345;
    EXPECT_EQ(proc.ExtractSPK(&print.record, out.data(), &length, &error), kStateDone) << small;
    EXPECT_EQ(length, small);
    EXPECT_EQ(error, 12345) << small;
    EXPECT_EQ(proc.State(), kStateOpen) << small;
    EXPECT_EQ(proc.Error(), 0) << small;
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 8192) << small;
  }
  int32_t length = 8192;
  EXPECT_EQ(proc.ExtractSPK(&print.record, out.data(), &length, &error), kStateOpen);
  EXPECT_EQ(length, 12 + kFeaturePackageBytes);
}

}  // namespace
}  // namespace hollis
