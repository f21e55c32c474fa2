// The capture client's engine through the tools' engine interface.
#include <gtest/gtest.h>

#include "fpeval/evaluation.h"
#include "fpsynth/synth.h"
#include "fptools/engine.h"
#include "fptools/image.h"

namespace {

fptools::Template Extract(fptools::Engine& engine, const std::string& name) {
  std::string error;
  const fptools::GreyImage image = fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/" + name, 500, &error);
  EXPECT_FALSE(image.Empty()) << error;
  fptools::Template t;
  EXPECT_TRUE(engine.Extract(fptools::PrepareImage(image, engine), t, error)) << error;
  return t;
}

TEST(ClientEngine, ExtractsComparesAndGeneralises) {
  auto engine = fptools::CreateEngine("client");
  ASSERT_NE(engine, nullptr);
  const fptools::Template a = Extract(*engine, "DB1_B/104_1.tif"), b = Extract(*engine, "DB1_B/104_2.tif"),
                          c = Extract(*engine, "DB1_B/104_3.tif"), other = Extract(*engine, "DB1_B/105_1.tif");
  EXPECT_GT(engine->MinutiaCount(a), 10);
  EXPECT_LT(a.size(), 500u);
  std::string error;
  fptools::Comparison same, different;
  ASSERT_TRUE(engine->Compare(a, b, same, error)) << error;
  ASSERT_TRUE(engine->Compare(a, other, different, error)) << error;
  ASSERT_EQ(same.decisions.size(), 1u);
  EXPECT_TRUE(same.decisions[0].match);
  EXPECT_FALSE(different.decisions[0].match);
  EXPECT_GT(same.score, different.score);

  const fptools::Template* captures[3] = {&a, &b, &c};
  fptools::Template merged;
  ASSERT_TRUE(engine->Generalise(captures, merged, error)) << error;
  EXPECT_GT(engine->MinutiaCount(merged), 5);
  const fptools::Template* mixed[3] = {&a, &b, &other};
  EXPECT_FALSE(engine->Generalise(mixed, merged, error));
  EXPECT_EQ(error, "captures not consistent");
}

// A synthetic print's known minutiae, positions and directions, are what the
// engine finds (within the finger, a ridge period from its edge).
TEST(ClientEngine, MinutiaeAgreeWithSyntheticTruth) {
  auto engine = fptools::CreateEngine("client");
  size_t found = 0, truth = 0, matched = 0;
  for (int seed = 1; seed <= 3; ++seed) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(fpsynth::FingerSeed(42, seed));
    const fpsynth::Impression print = fpsynth::MakeImpression(finger, {});
    fptools::Template t;
    std::string error;
    ASSERT_TRUE(engine->Extract(fptools::PrepareImage(print.image, *engine), t, error)) << error;
    std::vector<fptools::Minutia> all, inside;
    ASSERT_TRUE(engine->Minutiae(t, all));
    EXPECT_EQ(static_cast<int>(all.size()), engine->MinutiaCount(t));
    for (const auto& m : all) {
      EXPECT_GE(m.angle, 0);
      EXPECT_LT(m.angle, 2 * 3.14159265358979);
      if (fpsynth::InsideMask(print.mask, print.image.width, print.image.height, m.x, m.y, finger.period))
        inside.push_back(m);
    }
    const fpeval::MinutiaCount c = fpeval::MatchMinutiae(print.minutiae, inside, 12, 30);
    found += c.detected;
    truth += c.truth;
    matched += c.matched;
  }
  EXPECT_GT(matched, found * 8 / 10) << matched << " of " << found;
  EXPECT_GT(matched, truth / 2) << matched << " of " << truth;
}

TEST(ClientEngine, RefusesWhatIsNotItsInput) {
  auto engine = fptools::CreateEngine("client");
  fptools::Template out, shortTemplate = {0x00, 0x00, 0x00, 0x08, 0x80, 0x05}, empty = {0, 0, 0, 8, 0x80, 0, 0};
  std::string error;
  fptools::GreyImage tiny{10, 10, 500, std::vector<uint8_t>(100, 128)};
  EXPECT_FALSE(engine->Extract(tiny, out, error));
  fptools::Comparison result;
  EXPECT_FALSE(engine->Compare(shortTemplate, empty, result, error));
  EXPECT_EQ(error, "not a client engine template");
  EXPECT_EQ(engine->MinutiaCount(shortTemplate), -1);
  EXPECT_EQ(engine->MinutiaCount(empty), 0);
  std::vector<fptools::Minutia> minutiae;
  EXPECT_FALSE(engine->Minutiae(shortTemplate, minutiae));
}

}  // namespace
