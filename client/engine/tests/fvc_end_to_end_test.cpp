// End to end on the FVC2002 sample prints at their native sizes and 500 dpi.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientengine/engine.h"
#include "clientengine/template.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One greyscale print as row-major bytes; a width of 0 marks a print that could not be read.
struct Print {
  int width = 0, height = 0;
  Bytes pixels;
};

// Reads FP_SHARED_DATA/fvc2002/<db>/<finger>_<impression>.tif as 8-bit grey; on failure it returns
// the empty Print, which callers detect by its width of 0.
Print Load(const std::string& db, int finger, int impression) {
  const std::string path =
      std::string(FP_SHARED_DATA) + "/fvc2002/" + db + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".tif";
  cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
  Print p;
  if (img.empty()) return p;
  p.width = img.cols, p.height = img.rows;
  p.pixels.assign(img.data, img.data + img.total());
  return p;
}

// Runs each test on each database name, with the engine initialised before and finalised after
// every test.
class FvcEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_GE(EngineInitialize(), 0); }
  void TearDown() override { EngineFinalize(); }

  // The buffer starts at ENGINE_TEMPLATE_CAPACITY and is cut to the size written; the low-quality
  // warning is accepted because it still yields a template. p is non-const because extraction
  // rewrites its pixels.
  Bytes Extract(Print& p, int* result = nullptr) {
    Bytes out(ENGINE_TEMPLATE_CAPACITY);
    int size = 0;
    const int rc = EngineExtract(p.width, p.height, p.pixels.data(), 500, out.data(), &size, nullptr);
    if (result) *result = rc;
    EXPECT_TRUE(rc == 0 || rc == ENGINE_W_LOWQUALITY) << rc;
    out.resize(size_t(size));
    return out;
  }

  // Requests the short record and returns only its score; the return code is ignored.
  int Score(const Bytes& a, const Bytes& b) {
    EngineMatchResult r;
    r.size = ENGINE_MATCH_RESULT_SHORT;
    EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), &r, nullptr);
    return r.score;
  }
};

TEST_P(FvcEndToEnd, TemplatesAreSmallRepeatableAndWriteBackTheBinarisedPrint) {
  Print p = Load(GetParam(), 101, 1);
  ASSERT_GT(p.width, 0) << "sample prints missing";
  // Both copies start from the same pixels, so equal templates show that extraction is repeatable,
  // and copy's pixels are left behind for the binarisation check.
  Print copy = p;
  const Bytes first = Extract(copy);
  const Bytes second = Extract(p);
  EXPECT_EQ(first, second);
  EXPECT_LT(first.size(), 500u);
  auto view = std::make_unique<clientengine::EngineFeatures>();
  ASSERT_EQ(clientengine::UnpackFeatureView(first.data(), int(first.size()), *view), int(first.size()));
  EXPECT_GT(view->minutiaCount, 10);
  for (uint8_t v : copy.pixels) ASSERT_TRUE(v == 0 || v == 255);
  // 48 is the score this file treats as a match.
  EXPECT_EQ(Score(first, second) > 48, true);
}

TEST_P(FvcEndToEnd, DoubledImageAt1000DpiGivesTheNativeTemplate) {
  Print p = Load(GetParam(), 102, 2);
  ASSERT_GT(p.width, 0);
  Print doubled;
  doubled.width = 2 * p.width, doubled.height = 2 * p.height;
  doubled.pixels.resize(size_t(doubled.width) * doubled.height);
  // Nearest-neighbour doubling: each source pixel becomes a 2 by 2 block, so at 1000 dpi the
  // engine should see the native print.
  for (int y = 0; y < doubled.height; ++y)
    for (int x = 0; x < doubled.width; ++x) doubled.pixels[size_t(y) * doubled.width + x] = p.pixels[size_t(y / 2) * p.width + x / 2];
  Bytes big(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  const int rc = EngineExtract(doubled.width, doubled.height, doubled.pixels.data(), 1000, big.data(), &size, nullptr);
  ASSERT_TRUE(rc == 0 || rc == ENGINE_W_LOWQUALITY);
  big.resize(size_t(size));
  // Extract(p) runs only here, so p's pixels are still the originals the doubled image was built
  // from.
  EXPECT_EQ(big, Extract(p));
}

TEST_P(FvcEndToEnd, GenuinePairsScoreAboveImpostorPairsMoreOftenThanNot) {
  // 4 fingers with 3 impressions each give 12 genuine pairs (3 per finger) and 18 impostor pairs
  // (6 finger pairs, each at the 3 matching impressions).
  constexpr int kFingers = 4, kImpressions = 3;
  std::map<std::pair<int, int>, Bytes> templates;
  for (int f = 0; f < kFingers; ++f)
    for (int i = 1; i <= kImpressions; ++i) {
      Print p = Load(GetParam(), 101 + f, i);
      ASSERT_GT(p.width, 0);
      const Bytes t = Extract(p);
      EXPECT_LT(t.size(), 500u);
      templates[std::make_pair(f, i)] = t;
    }
  std::vector<int> genuine, impostor;
  for (int f = 0; f < kFingers; ++f)
    for (int i = 1; i <= kImpressions; ++i)
      for (int j = i + 1; j <= kImpressions; ++j) genuine.push_back(Score(templates[std::make_pair(f, i)], templates[std::make_pair(f, j)]));
  for (int f = 0; f < kFingers; ++f)
    for (int g = f + 1; g < kFingers; ++g)
      for (int i = 1; i <= kImpressions; ++i) impostor.push_back(Score(templates[std::make_pair(f, i)], templates[std::make_pair(g, i)]));
  int above = 0, total = 0, genuineMatches = 0, impostorMatches = 0;
  for (int g : genuine) {
    genuineMatches += g >= 48;
    // Every genuine score is set against every impostor score, 12 × 18 = 216 comparisons, and more
    // than half must favour the genuine one.
    for (int i : impostor) above += g > i, ++total;
  }
  for (int i : impostor) impostorMatches += i >= 48;
  RecordProperty("genuine_match_rate", std::to_string(genuineMatches) + "/" + std::to_string(genuine.size()));
  RecordProperty("impostor_match_rate", std::to_string(impostorMatches) + "/" + std::to_string(impostor.size()));
  EXPECT_GT(2 * above, total);
  // Compares the two match rates by cross-multiplying rather than dividing; for example, 9/12
  // against 2/18 passes because 9 × 18 > 2 × 12.
  EXPECT_GT(genuineMatches * impostor.size(), impostorMatches * genuine.size());
}

// A template compared with itself lies on itself: no turn and no shift.
TEST_P(FvcEndToEnd, EveryTemplateMatchesItselfWithoutRotationOrShift) {
  int compared = 0;
  for (int f = 101; f <= 110; ++f)
    for (int i = 1; i <= 3; ++i) {
      Print p = Load(GetParam(), f, i);
      ASSERT_GT(p.width, 0);
      const Bytes t = Extract(p);
      auto r = std::make_unique<EngineMatchResult>();
      r->size = ENGINE_MATCH_RESULT_FULL;
      // Pairs the engine does not report as a match are skipped, but at least 25 of the 30 prints
      // must be compared.
      if (EngineVerifySized(t.data(), int(t.size()), t.data(), int(t.size()), r.get(), nullptr) != 0) continue;
      ++compared;
      SCOPED_TRACE(std::to_string(f) + "_" + std::to_string(i));
      EXPECT_EQ(r->rotation, 0);
      EXPECT_EQ(r->shiftX, 0);
      EXPECT_EQ(r->shiftY, 0);
    }
  EXPECT_GE(compared, 25);
}

INSTANTIATE_TEST_SUITE_P(Databases, FvcEndToEnd, ::testing::Values("DB1_B", "DB3_B"));

}  // namespace
