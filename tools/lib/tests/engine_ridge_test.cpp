// The "ridge" engine through the tools' engine interface.
#include <gtest/gtest.h>

#include "fptools/engine.h"
#include "fptools/image.h"

namespace {

fptools::GreyImage Print(const std::string& name) {
  std::string error;
  fptools::GreyImage image = fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/" + name, 500, &error);
  EXPECT_FALSE(image.Empty()) << error;
  return image;
}

TEST(RidgeEngine, ExtractsAndComparesAtEachLevel) {
  auto engine = fptools::CreateEngine("ridge");
  ASSERT_NE(engine, nullptr);
  fptools::Template a, b, c;
  std::string error;
  ASSERT_TRUE(engine->Extract(fptools::PrepareImage(Print("DB1_B/104_1.tif"), *engine), a, error)) << error;
  ASSERT_TRUE(engine->Extract(fptools::PrepareImage(Print("DB1_B/104_2.tif"), *engine), b, error)) << error;
  ASSERT_TRUE(engine->Extract(fptools::PrepareImage(Print("DB1_B/105_1.tif"), *engine), c, error)) << error;
  EXPECT_EQ(engine->MinutiaCount(a) * 6, static_cast<int>(a.size()));
  fptools::Comparison same, other;
  ASSERT_TRUE(engine->Compare(a, b, same, error)) << error;
  ASSERT_TRUE(engine->Compare(a, c, other, error)) << error;
  ASSERT_EQ(same.decisions.size(), 6u);
  EXPECT_TRUE(same.decisions[3].match);
  EXPECT_FALSE(other.decisions[3].match);
  EXPECT_GT(same.score, other.score);
}

TEST(RidgeEngine, RefusesWhatIsNotItsInput) {
  auto engine = fptools::CreateEngine("ridge");
  fptools::Template out, shortTemplate(5), ok(60);
  std::string error;
  fptools::GreyImage wrong{100, 100, 500, std::vector<uint8_t>(100 * 100, 128)};
  EXPECT_FALSE(engine->Extract(wrong, out, error));
  fptools::GreyImage white{256, 300, 500, std::vector<uint8_t>(256 * 300, 255)};
  EXPECT_FALSE(engine->Extract(white, out, error));
  fptools::Comparison result;
  EXPECT_FALSE(engine->Compare(shortTemplate, ok, result, error));
  EXPECT_EQ(engine->MinutiaCount(shortTemplate), -1);
}

}  // namespace
