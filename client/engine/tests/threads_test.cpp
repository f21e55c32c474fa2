// The engine's entry points from many threads at once over the default
// context: each thread extracts every print, compares every pair of templates
// (plain and prepared) and merges captures of one finger, and gets exactly
// what one caller doing the same work alone gets; so do threads started later,
// which work in the states the ended ones left. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientengine/engine.h"
#include "clientengine/prepared.h"
#include "fvc_prints.h"

namespace {

using Bytes = std::vector<uint8_t>;
using clientengine::PreparedTemplate;

constexpr int kThreads = 8;

using Print = clientengine::testing::FvcPrint;

struct Extraction {
  int code = 0;
  Bytes tmpl, written;  // the template and the image as the engine left it
  bool operator==(const Extraction&) const = default;
};

struct Comparison {
  int code = 0, prepared = 0;
  Bytes record;  // the full result record
  bool operator==(const Comparison&) const = default;
};

struct Merge {
  int code = 0;
  Bytes tmpl;
  bool operator==(const Merge&) const = default;
};

struct Work {
  std::vector<Extraction> extracted;
  std::vector<Comparison> compared;
  std::vector<Merge> merged;
};

Extraction Extract(const Print& p) {
  Extraction e{0, Bytes(ENGINE_TEMPLATE_CAPACITY), p.pixels};
  int size = 0;
  e.code = EngineExtract(p.width, p.height, e.written.data(), 500, e.tmpl.data(), &size, nullptr);
  e.tmpl.resize(size > 0 ? size_t(size) : 0);
  return e;
}

// The comparisons and merges of one caller over `w.extracted`, with the pairs
// taken from `start` on.
void MatchAll(Work& w, size_t start) {
  const size_t n = w.extracted.size();
  std::vector<std::shared_ptr<const PreparedTemplate>> prepared;
  for (const Extraction& e : w.extracted) {
    int code = 0;
    prepared.push_back(PreparedTemplate::Prepare(e.tmpl.data(), int(e.tmpl.size()), &code));
  }
  w.compared.resize(n * n);
  auto record = std::make_unique<EngineMatchResult>();
  for (size_t k = 0; k < n * n; ++k) {
    const size_t pair = (k + 7 * start) % (n * n), i = pair / n, j = pair % n;
    const Bytes &a = w.extracted[i].tmpl, &b = w.extracted[j].tmpl;
    Comparison& c = w.compared[pair];
    std::memset(record.get(), 0, sizeof(EngineMatchResult));
    record->size = ENGINE_MATCH_RESULT_FULL;
    c.code = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), record.get(), nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.get());
    c.record.assign(bytes, bytes + sizeof(EngineMatchResult));
    EngineMatchResult shortRecord;
    shortRecord.size = ENGINE_MATCH_RESULT_SHORT;
    c.prepared = prepared[i] && prepared[j] ? PreparedTemplate::Verify(*prepared[i], *prepared[j], &shortRecord) : 1;
  }
  // Three captures of each finger, in the order of the prints.
  for (size_t first = 0; first + 3 <= n; first += 3) {
    const unsigned char* three[3];
    int lengths[3];
    for (int i = 0; i < 3; ++i)
      three[i] = w.extracted[first + size_t(i)].tmpl.data(), lengths[i] = int(w.extracted[first + size_t(i)].tmpl.size());
    Merge m{0, Bytes(ENGINE_TEMPLATE_CAPACITY)};
    int size = 0;
    m.code = EngineGeneralizeSized(3, three, lengths, m.tmpl.data(), &size, nullptr);
    m.tmpl.resize(size > 0 ? size_t(size) : 0);
    w.merged.push_back(m);
  }
}

// The work of one caller, with the prints and pairs taken from `start` on.
Work DoAll(const std::vector<Print>& prints, size_t start) {
  Work w;
  const size_t n = prints.size();
  w.extracted.resize(n);
  for (size_t k = 0; k < n; ++k) w.extracted[(k + start) % n] = Extract(prints[(k + start) % n]);
  MatchAll(w, start);
  return w;
}

TEST(EngineThreads, ExtractingMatchingAndMergingAtOnceGiveTheResultsOfOneAtATime) {
  const std::vector<Print> prints = clientengine::testing::LoadFvcPrints(101, 101, 3);
  ASSERT_EQ(prints.size(), 6u) << "sample prints missing";
  ASSERT_GE(EngineInitialize(), 0);
  const Work alone = DoAll(prints, 0);
  int matches = 0;
  for (const Comparison& c : alone.compared) {
    matches += c.code == 0;
    EXPECT_EQ(c.prepared, c.code);
  }
  EXPECT_GE(matches, 6 + 4);  // each with itself and some with the other captures of its finger

  std::vector<Work> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[size_t(t)] = DoAll(prints, size_t(t)); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const Work& w = seen[size_t(t)];
    for (size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(w.extracted[i], alone.extracted[i]) << "thread " << t << " print " << i;
    for (size_t k = 0; k < alone.compared.size(); ++k)
      EXPECT_EQ(w.compared[k], alone.compared[k]) << "thread " << t << " pair " << k;
    EXPECT_EQ(w.merged, alone.merged) << "thread " << t;
  }

  // Threads started after those have ended work in the states they left.
  std::vector<Work> again(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      again[size_t(t)].extracted = alone.extracted;
      MatchAll(again[size_t(t)], size_t(kThreads - t));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < alone.compared.size(); ++k)
      EXPECT_EQ(again[size_t(t)].compared[k], alone.compared[k]) << "later thread " << t << " pair " << k;
    EXPECT_EQ(again[size_t(t)].merged, alone.merged) << "later thread " << t;
  }
  EngineFinalize();
}

}  // namespace
