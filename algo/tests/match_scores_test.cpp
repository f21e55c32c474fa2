// Scores of many template pairs held against the scores recorded in
// data/match_scores.txt, so that work on the matcher's speed cannot move any
// score. Every pair runs: the synthetic ones and those of FVC 2002 extractions
// (their checksum is kept, so a change of the extractor shows as a missing pair).
// FP_RECORD_MATCH_SCORES=<file> writes the table anew instead of comparing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fvc_images.h"
#include "ridgematch.h"
#include "ridgext.h"
#include "synthetic_templates.h"

namespace {

using namespace ridge::testing;

struct Template {
  std::string name;
  std::vector<uint8_t> plain;  // n records of 6 bytes
};

uint32_t Checksum(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// An absolute path given by the build: __FILE__ may be relative to the build
// folder (compiler caches rewrite it), which is not the test's working folder.
std::string TableFile() { return MATCH_SCORES_TABLE; }

// 16-step directions, as templates of the old extractor carry.
std::vector<MinutiaRecord> Coarse(std::vector<MinutiaRecord> t) {
  for (MinutiaRecord& m : t) m.direction = static_cast<uint8_t>(m.direction >> 4);
  return t;
}

std::vector<MinutiaRecord> WithQualities(std::vector<MinutiaRecord> t, unsigned seed) {
  std::mt19937 random(seed);
  for (MinutiaRecord& m : t) m.quality = static_cast<uint8_t>(random() % 256);
  return t;
}

std::vector<MinutiaRecord> Dropped(const std::vector<MinutiaRecord>& t, unsigned every) {
  std::vector<MinutiaRecord> out;
  for (size_t i = 0; i < t.size(); ++i)
    if (i % every != 1) out.push_back(t[i]);
  return out;
}

std::vector<std::pair<Template, Template>> SyntheticPairs() {
  std::vector<std::pair<Template, Template>> pairs;
  auto add = [&](const std::string& name, const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
    pairs.push_back({{name + "/a", Plain(a)}, {name + "/b", Plain(b)}});
  };
  for (int n : {4, 7, 12, 20, 31, 40, 47, 60})
    for (unsigned seed = 1; seed <= 6; ++seed) {
      const std::string id = std::to_string(n) + "-" + std::to_string(seed);
      const auto a = SpreadMinutiae(n, seed);
      add("genuine" + id, a, Impression(a, seed + 100, static_cast<int>(seed) * 3 - 9, 5 - static_cast<int>(seed) * 2));
      add("impostor" + id, a, SpreadMinutiae(n, seed + 50));
      add("turned" + id, a, TurnedBack(Impression(a, seed + 7, 2, -1)));
      add("coarse" + id, Coarse(a), Impression(a, seed + 9, -3, 4));
      add("quality" + id, WithQualities(a, seed), WithQualities(Impression(a, seed + 11, 1, 1), seed + 1));
      if (n >= 12) add("partial" + id, a, Dropped(Impression(a, seed + 13, 4, 4), 3));
      add("mixed" + id, a, SpreadMinutiae(std::min(60, n + static_cast<int>(seed)), seed + 70));
    }
  return pairs;
}

std::vector<std::pair<Template, Template>> FvcPairs() {
  std::vector<Template> all;
  // Plain mode: a swipe image would first go through sensor control's
  // background clearing where that library is installed.
  ridgextInit(0);
  for (const Print& p : LoadPrints(3)) {
    std::vector<uint8_t> t(360);
    const int n = ridgextGetMinutiae(&p.image, t.data(), 60);
    if (n <= 0) continue;
    std::vector<uint8_t> plain(6 * static_cast<size_t>(n));
    ridge::UnscrambleTemplate(t.data(), plain.data(), plain.size(), ridge::kDefaultTemplateKey);
    all.push_back({p.name, plain});
  }
  std::vector<std::pair<Template, Template>> pairs;
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = 0; j < all.size(); ++j)
      if (i != j && (j % 7 == i % 7 || all[i].name.substr(0, 9) == all[j].name.substr(0, 9)))
        pairs.push_back({all[i], all[j]});
  return pairs;
}

// Score and decision at rotation 1 and at rotation 5 (every pass run), and the
// decision at level 3.
std::string Scores(const Template& a, const Template& b) {
  const int na = static_cast<int>(a.plain.size() / 6), nb = static_cast<int>(b.plain.size() / 6);
  std::ostringstream out;
  for (int rotation : {1, 5}) {
    ridgematchAllowableRotate(rotation);
    ridgematchSecurityLevel(100000);
    out << sho511low(a.plain.data(), na, b.plain.data(), nb) << ' ' << ridgematchGetScoreAfter() << ' ';
  }
  ridgematchSecurityLevel(3);
  out << sho511low(a.plain.data(), na, b.plain.data(), nb) << ' ' << ridgematchGetScoreAfter();
  ridgematchAllowableRotate(5);
  return out.str();
}

std::string Key(const Template& a, const Template& b) {
  char sums[24];
  std::snprintf(sums, sizeof sums, "%08x%08x", Checksum(a.plain), Checksum(b.plain));
  return a.name + "|" + b.name + "|" + sums;
}

TEST(MatchScores, EveryPairScoresAsRecorded) {
  auto pairs = SyntheticPairs();
  const size_t synthetic = pairs.size();
  for (auto& p : FvcPairs()) pairs.push_back(std::move(p));
  std::vector<std::pair<std::string, std::string>> now;
  for (const auto& [a, b] : pairs) now.emplace_back(Key(a, b), Scores(a, b));

  if (const char* record = std::getenv("FP_RECORD_MATCH_SCORES")) {
    std::ofstream file(record);
    for (const auto& [key, scores] : now) file << key << ' ' << scores << '\n';
    ASSERT_TRUE(file.good()) << record;
    GTEST_SKIP() << "recorded " << now.size() << " pairs in " << record;
  }

  std::ifstream file(TableFile());
  ASSERT_TRUE(file.is_open()) << TableFile();
  std::map<std::string, std::string> recorded;
  for (std::string line; std::getline(file, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) recorded[line.substr(0, space)] = line.substr(space + 1);
  }
  size_t compared = 0, compared_synthetic = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    const auto it = recorded.find(now[i].first);
    if (it == recorded.end()) {
      ADD_FAILURE() << (i < synthetic ? "synthetic" : "FVC (has the extractor changed?)")
                    << " pair missing from the table: " << now[i].first;
      continue;
    }
    SCOPED_TRACE(now[i].first);
    EXPECT_EQ(now[i].second, it->second);
    ++compared;
    compared_synthetic += i < synthetic ? 1 : 0;
  }
  std::printf("compared %zu pairs (%zu synthetic, %zu of %zu FVC)\n", compared, compared_synthetic,
              compared - compared_synthetic, now.size() - synthetic);
  EXPECT_EQ(compared_synthetic, synthetic);
  EXPECT_GT(now.size(), synthetic + 500) << "FVC prints failed to load or extract";
}

}  // namespace
