// The "capacitive" engine through the tools' engine interface.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fptools/engine.h"
#include "fptools/image.h"

namespace {

// The strictest level up to which every level accepts: what a threshold on
// the score must reproduce for the levels' rates to lie on the DET curve.
int AcceptedUpTo(const fptools::Comparison& c) {
  int level = 0;
  while (level < static_cast<int>(c.decisions.size()) && c.decisions[level].match) ++level;
  return level;
}

// Pairs of the capacitive sensor's prints that its levels accept up to
// different levels, among them one that level 1 accepts with more paired
// minutiae (104_3, 104_4) than one that stricter levels accept (109_1, 109_3).
TEST(CapacitiveEngine, ScoreRanksByTheStrictestAcceptingLevelFirst) {
  auto engine = fptools::CreateEngine("capacitive");
  ASSERT_NE(engine, nullptr);
  const std::pair<const char*, const char*> pairs[] = {
      {"101_1", "101_2"}, {"101_1", "101_4"}, {"104_3", "104_4"}, {"109_1", "109_3"}, {"110_1", "110_2"},
      {"105_2", "105_4"}, {"105_1", "105_2"}, {"101_1", "102_1"},
  };
  std::map<std::string, fptools::Template> templates;
  for (const auto& [a, b] : pairs)
    for (const char* name : {a, b}) {
      if (templates.count(name)) continue;
      std::string error;
      const fptools::GreyImage image =
          fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/" + name + ".tif", 500, &error);
      ASSERT_FALSE(image.Empty()) << error;
      ASSERT_TRUE(engine->Extract(fptools::PrepareImage(image, *engine), templates[name], error)) << name << error;
    }
  struct Scored {
    std::string name;
    int level;
    double score;
  };
  std::vector<Scored> scored;
  std::set<int> levels;
  for (const auto& [a, b] : pairs) {
    const std::string name = std::string(a) + " with " + b;
    fptools::Comparison c;
    std::string error;
    ASSERT_TRUE(engine->Compare(templates[a], templates[b], c, error)) << name << error;
    ASSERT_EQ(c.decisions.size(), 5u) << name;
    const int level = AcceptedUpTo(c);
    levels.insert(level);
    // Hundreds: the level; the rest: the pairs found there (some when accepted).
    EXPECT_EQ(static_cast<int>(c.score) / 100, level) << name << ": score " << c.score;
    EXPECT_EQ(c.score > 0, level > 0) << name << ": score " << c.score;
    scored.push_back({name, level, c.score});
  }
  EXPECT_GE(levels.size(), 4u) << "the pairs should reach different levels";
  for (const Scored& x : scored)
    for (const Scored& y : scored)
      if (x.level > y.level) EXPECT_GT(x.score, y.score) << x.name << " against " << y.name;
}

}  // namespace
