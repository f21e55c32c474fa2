// Prepared templates: the same results as EngineVerifySized, from one thread
// or from many at once.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientengine/engine.h"
#include "clientengine/prepared.h"

namespace {

using Bytes = std::vector<uint8_t>;
using clientengine::PreparedTemplate;

// Result of one comparison reduced to its return code and score; the defaulted equality lets whole
// vectors of outcomes be compared with one EXPECT_EQ, as the threaded test does.
struct Outcome {
  int code = 0;
  int score = 0;
  bool operator==(const Outcome&) const = default;
};

class PreparedTemplates : public ::testing::Test {
 protected:
  // Runs once for the suite and fills templates_ from at most 12 images (2 databases × 3 fingers ×
  // 2 impressions); unreadable files and failed extractions are skipped, so the set can be smaller
  // and each test asserts the size it needs.
  static void SetUpTestSuite() {
    EngineInitialize();
    for (const char* db : {"DB1_B", "DB3_B"})
      for (int finger = 101; finger <= 103; ++finger)
        for (int impression = 1; impression <= 2; ++impression) {
          const std::string path = std::string(FP_SHARED_DATA) + "/fvc2002/" + db + "/" + std::to_string(finger) +
                                   "_" + std::to_string(impression) + ".tif";
          // An empty matrix means the file is absent or unreadable, and that image is skipped.
          cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
          if (img.empty()) continue;
          // Copies the grey image as width × height bytes, row after row; the output buffer starts
          // at the engine's capacity and is trimmed to the size the extractor reports.
          Bytes pixels(img.data, img.data + img.total()), out(ENGINE_TEMPLATE_CAPACITY);
          int size = 0;
          const int rc = EngineExtract(img.cols, img.rows, pixels.data(), 500, out.data(), &size, nullptr);
          // A low-quality warning still comes with a usable template, so only other non-zero codes
          // drop the image.
          if (rc != 0 && rc != ENGINE_W_LOWQUALITY) continue;
          out.resize(size_t(size));
          templates_->push_back(out);
        }
  }
  static void TearDownTestSuite() {
    // The shared vector is emptied before EngineFinalize, leaving no templates behind for a later
    // suite.
    templates_->clear();
    EngineFinalize();
  }
  static std::vector<std::shared_ptr<const PreparedTemplate>> PrepareAll() {
    // Prepares every stored byte template in order, so index i of the result belongs to
    // templates_[i]; code starts at 1 so that a Prepare which never wrote it fails the
    // expectation.
    std::vector<std::shared_ptr<const PreparedTemplate>> out;
    for (const Bytes& t : *templates_) {
      int code = 1;
      out.push_back(PreparedTemplate::Prepare(t.data(), int(t.size()), &code));
      EXPECT_EQ(code, ENGINE_OK);
    }
    return out;
  }
  // Every stored template against every probe, one at a time through the engine's entry point.
  static std::vector<Outcome> OneAtATime() {
    // Builds n × n outcomes with the stored template as the outer loop, so entry a × n + b holds
    // stored a against probe b; the threaded test writes its own results with this layout.
    std::vector<Outcome> out;
    for (const Bytes& a : *templates_)
      for (const Bytes& b : *templates_) {
        EngineMatchResult r;
        // Only the short part of the record is asked for; code and score are all that is kept.
        r.size = ENGINE_MATCH_RESULT_SHORT;
        const int code = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), &r, nullptr);
        out.push_back({code, r.score});
      }
    return out;
  }
  // The template bytes live in a heap vector that all tests of the suite share; SetUpTestSuite
  // fills it and TearDownTestSuite clears it.
  static inline auto templates_ = std::make_unique<std::vector<Bytes>>();
};

TEST_F(PreparedTemplates, GiveTheFullRecordOfEngineVerify) {
  ASSERT_GE(templates_->size(), 10u) << "sample prints missing";
  const auto prepared = PrepareAll();
  // Both records are on the heap; each is zeroed before every comparison, so bytes the engine
  // leaves unwritten match and memcmp compares only what was filled.
  auto expected = std::make_unique<EngineMatchResult>(), got = std::make_unique<EngineMatchResult>();
  int matches = 0;
  // Each probe against every stored template in turn, as a search goes.
  for (size_t j = 0; j < prepared.size(); ++j)
    for (size_t i = 0; i < prepared.size(); ++i) {
      SCOPED_TRACE(std::to_string(j) + " against " + std::to_string(i));
      std::memset(expected.get(), 0, sizeof(EngineMatchResult));
      std::memset(got.get(), 0, sizeof(EngineMatchResult));
      expected->size = got->size = ENGINE_MATCH_RESULT_FULL;
      // Index i chooses the stored template and j the probe, in the argument order
      // EngineVerifySized takes.
      const Bytes &a = (*templates_)[i], &b = (*templates_)[j];
      const int code = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), expected.get(), nullptr);
      // The prepared path must give the same return code and, below, the same full record byte for
      // byte.
      EXPECT_EQ(PreparedTemplate::Verify(*prepared[i], *prepared[j], got.get()), code);
      EXPECT_EQ(std::memcmp(expected.get(), got.get(), sizeof(EngineMatchResult)), 0);
      // A thread's working state, kept from comparison to comparison, gives what a fresh one gives.
      std::thread([&] {
        // A new thread runs the same comparison with a record of its own; it is joined before the
        // next iteration, so the references captured with [&] stay valid.
        auto fresh = std::make_unique<EngineMatchResult>();
        std::memset(fresh.get(), 0, sizeof(EngineMatchResult));
        fresh->size = ENGINE_MATCH_RESULT_FULL;
        EXPECT_EQ(PreparedTemplate::Verify(*prepared[i], *prepared[j], fresh.get()), code);
        EXPECT_EQ(std::memcmp(expected.get(), fresh.get(), sizeof(EngineMatchResult)), 0);
      }).join();
      // A code of 0 counts as a match.
      matches += code == 0;
    }
  // The n self comparisons alone give n matches, so more than n needs at least one comparison
  // between different impressions to match.
  EXPECT_GT(matches, static_cast<int>(prepared.size()));  // every template with itself, and mates
}

TEST_F(PreparedTemplates, ThreadsMatchingAtOnceGiveTheResultsOfOneAtATime) {
  ASSERT_GE(templates_->size(), 10u) << "sample prints missing";
  const std::vector<Outcome> expected = OneAtATime();
  const auto prepared = PrepareAll();
  const size_t n = prepared.size();
  constexpr int kThreads = 8;
  // Each thread gets its own preallocated n × n vector, so the threads write no shared memory
  // while they run.
  std::vector<std::vector<Outcome>> seen(kThreads, std::vector<Outcome>(n * n));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes the probes from a different starting point, each
      // against every stored template in turn, as a search goes.
      for (size_t k = 0; k < n * n; ++k) {
        // The probe index walks the probes from a start of 3t, taken mod n; with n = 12 and t = 1,
        // k = 0 gives probe 3 and k = 12 gives probe 4, and every (stored, probe) pair still comes
        // up exactly once per thread.
        const size_t probe = (k / n + size_t(t) * 3) % n, stored = k % n;
        EngineMatchResult r;
        r.size = ENGINE_MATCH_RESULT_SHORT;
        const int code = PreparedTemplate::Verify(*prepared[stored], *prepared[probe], &r);
        // stored × n + probe is the layout of OneAtATime, so each thread's vector can be compared
        // to the expected one directly.
        seen[size_t(t)][stored * n + probe] = {code, r.score};
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)], expected) << "thread " << t;
}

// A template of `points` (x, y), minutiae of alternating kinds and spread
// directions, without optional blocks.
Bytes PackedTemplate(const std::vector<std::pair<int, int>>& points) {
  // The count is stored in header bytes 5 and 6, low byte first.
  const int n = int(points.size());
  Bytes t = {0, 0, 0x00, 0x08, 0x80, uint8_t(n), uint8_t(n >> 8)};  // origin 0
  for (int i = 0; i < n; ++i) {
    // Each minutia is one 32-bit word: x from bit 21, y from bit 10, kind 1 or 2 at bit 8 and
    // direction i × 37 mod 240 in the low byte; for point (100, 100) with i = 0 that is 100 << 21
    // | 100 << 10 | 1 << 8.
    const uint32_t word = uint32_t(points[size_t(i)].first) << 21 | uint32_t(points[size_t(i)].second) << 10 |
                          uint32_t(1 + i % 2) << 8 | uint32_t(i * 37 % 240);
    // The word is written low byte first.
    for (int b = 0; b < 4; ++b) t.push_back(uint8_t(word >> (8 * b)));
  }
  return t;
}

// The probe's pairs depend on the stored template (its longest pair bounds
// theirs): a probe paired for one stored template is paired again for another
// whose bound differs.
TEST_F(PreparedTemplates, AProbeIsPairedForEachStoredTemplatesBound) {
  ASSERT_GE(templates_->size(), 2u) << "sample prints missing";
  std::vector<std::pair<int, int>> cluster;
  // Twelve points on a 4 × 3 grid: x from 100 to 124 in steps of 8, y from 100 to 118 in steps of
  // 9.
  for (int i = 0; i < 12; ++i) cluster.push_back({100 + 8 * (i % 4), 100 + 9 * (i / 4)});
  std::vector<std::pair<int, int>> wider = cluster;
  for (int i = 0; i < 6; ++i) wider.push_back({157 + i, 100 + 4 * i});  // 33 to 60 pixels from the cluster
  const Bytes small = PackedTemplate(cluster), probe = PackedTemplate(wider);
  // Real prints alternate with the small cluster, so every step changes the stored template and
  // the probe has to be paired again.
  const std::vector<const Bytes*> stored = {&templates_->front(), &small, &(*templates_)[1], &small};
  int code = 0;
  auto preparedProbe = PreparedTemplate::Prepare(probe.data(), int(probe.size()), &code);
  ASSERT_TRUE(preparedProbe) << code;
  int matches = 0;
  for (const Bytes* s : stored) {
    auto preparedStored = PreparedTemplate::Prepare(s->data(), int(s->size()), &code);
    ASSERT_TRUE(preparedStored) << code;
    EngineMatchResult expected, got;
    // Only the first ENGINE_MATCH_RESULT_PAIRS bytes are asked for and compared below.
    expected.size = got.size = ENGINE_MATCH_RESULT_PAIRS;
    const int rc = EngineVerifySized(s->data(), int(s->size()), probe.data(), int(probe.size()), &expected, nullptr);
    EXPECT_EQ(PreparedTemplate::Verify(*preparedStored, *preparedProbe, &got), rc);
    EXPECT_EQ(std::memcmp(&expected, &got, ENGINE_MATCH_RESULT_PAIRS), 0) << expected.score << " " << got.score;
    matches += rc == 0;
  }
  EXPECT_EQ(matches, 2);  // the cluster, twice
}

TEST_F(PreparedTemplates, UnreadableBytesAreRefusedWithTheDecodersCode) {
  const Bytes& good = templates_->front();
  Bytes badFlags = good;
  // Sets the top bit of the flags byte, which the decoder refuses.
  badFlags[0] |= 0x80;
  struct Case {
    const char* name;
    const unsigned char* data;
    int length;
    int code;
  } cases[] = {
      {"null", nullptr, 10, ENGINE_E_NULLARGUMENT},
      {"empty", good.data(), 0, ENGINE_E_BADTEMPLATE},
      {"header_only", good.data(), 6, ENGINE_E_BADTEMPLATE},
      {"cut_short", good.data(), int(good.size()) / 2, ENGINE_E_BADTEMPLATE},
      {"flag_bits", badFlags.data(), int(badFlags.size()), ENGINE_E_BADTEMPLATE},
  };
  for (const Case& c : cases) {
    int code = 0;
    // A refused input gives a null pointer, and the decoder's code is written through the last
    // argument.
    EXPECT_EQ(PreparedTemplate::Prepare(c.data, c.length, &code), nullptr) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

}  // namespace
