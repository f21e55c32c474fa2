// The "ridge" engine through the tools' engine interface.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

TEST(RidgeEngine, GivesMinutiaPositionsWithoutDirections) {
  auto engine = fptools::CreateEngine("ridge");
  fptools::Template t;
  std::string error;
  ASSERT_TRUE(engine->Extract(fptools::PrepareImage(Print("DB1_B/104_1.tif"), *engine), t, error)) << error;
  std::vector<fptools::Minutia> minutiae;
  ASSERT_TRUE(engine->Minutiae(t, minutiae));
  ASSERT_EQ(static_cast<int>(minutiae.size()), engine->MinutiaCount(t));
  for (const auto& m : minutiae) {
    EXPECT_GE(m.x, 0);
    EXPECT_LT(m.x, 256);
    EXPECT_GE(m.y, 0);
    EXPECT_LT(m.y, 300);
    EXPECT_TRUE(std::isnan(m.angle));
  }
  // Not all in one place: the records were read, not a constant.
  EXPECT_NE(minutiae.front().x + minutiae.front().y, minutiae.back().x + minutiae.back().y);
  fptools::Template broken(5);
  EXPECT_FALSE(engine->Minutiae(broken, minutiae));
}

TEST(RidgeEngine, ReadsTheFirstViewOfAnIsoRecord) {
  auto engine = fptools::CreateEngine("ridge");
  ASSERT_TRUE(engine->ReadsIsoRecords());
  std::ifstream in(std::string(FP_SHARED_DATA) + "/iso-foreign/101_1.iso", std::ios::binary);
  const std::vector<uint8_t> record{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(record.size(), 28u);
  fptools::Template t;
  std::string error;
  ASSERT_TRUE(engine->FromIsoRecord(record, t, error)) << error;
  EXPECT_EQ(engine->MinutiaCount(t), record[27]);
  fptools::Comparison itself;
  ASSERT_TRUE(engine->Compare(t, t, itself, error)) << error;
  EXPECT_TRUE(itself.decisions[3].match);
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut(record.begin(), record.end() - 3), empty(record.begin(), record.begin() + 24);
  empty[11] = 24;
  empty[22] = 0;
  const Bad bad[] = {{"cut short", cut}, {"no views", empty}, {"nothing", {}}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    error.clear();
    EXPECT_FALSE(engine->FromIsoRecord(b.bytes, t, error));
    EXPECT_FALSE(error.empty());
  }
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
