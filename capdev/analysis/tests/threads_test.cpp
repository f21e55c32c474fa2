// Quality, extraction and matching from many threads at once: each thread
// rates and extracts every print and compares every pair of templates (plain
// and prepared), and gets exactly what one caller doing the same work alone
// gets. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capdev/analysis.h"
#include "capdev/prepared_match.h"
#include "test_support.h"

namespace capan {
namespace {

// Every thread does the whole workload, not a share of it.
constexpr int kThreads = 8;
using Bytes = std::vector<uint8_t>;

// The defaulted == compares template and drawn picture byte for byte, so any difference between
// threads fails the test.
struct Extraction {
  int quality = 0, result = 0, count = 0;
  Bytes tmpl, picture;
  bool operator==(const Extraction&) const = default;
};

struct Work {
  std::vector<Extraction> extracted;
  std::vector<int> matched, prepared;
};

// start rotates the order in which prints and pairs are visited, so different threads work on
// different items at the same moment. Results are stored by the print's or pair's index, so the
// runs can be compared whatever their order.
Work DoAll(const std::vector<Bytes>& prints, size_t start) {
  Work w;
  const size_t n = prints.size();
  w.extracted.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (k + start) % n;
    Extraction& e = w.extracted[i];
    e.quality = qualityScore(prints[i].data(), kHeight, kWidth);
    // minuExtract works on a private copy, so no thread writes into the shared prints.
    Bytes work = prints[i];
    e.tmpl.assign(CAPAN_MAX_TEMPLATE_BYTES, 0);
    e.picture.assign(prints[i].size(), 0);
    e.result = minuExtract(work.data(), kHeight, kWidth, e.tmpl.data(), &e.count, e.picture.data(),
                           CAPAN_DRAW_MINUTIAE | CAPAN_QUALITY_GATE | CAPAN_KEEP_ON_GATE_FAIL, CAPAN_FORMAT_PACKED, 70);
  }
  std::vector<std::shared_ptr<const PreparedTemplate>> prepared;
  // One prepared template per extraction, built before any pair is compared;
  // PreparedTemplate::Match reads from these.
  for (Extraction& e : w.extracted) prepared.push_back(PreparedTemplate::Prepare(e.tmpl.data(), e.count));
  w.matched.resize(n * n);
  w.prepared.resize(n * n);
  for (size_t k = 0; k < n * n; ++k) {
    const size_t pair = (k + 5 * start) % (n * n), i = pair / n, j = pair % n;
    // matchTemplates receives non-const copies, so nothing it writes reaches the stored
    // extractions that the prepared matches and later pairs use.
    Bytes a = w.extracted[i].tmpl, b = w.extracted[j].tmpl;
    w.matched[pair] = matchTemplates(a.data(), w.extracted[i].count, b.data(), w.extracted[j].count);
    w.prepared[pair] = PreparedTemplate::Match(*prepared[i], *prepared[j]);
  }
  return w;
}

class CapanThreads : public FreshParams {};

TEST_F(CapanThreads, RatingExtractingAndMatchingAtOnceGiveTheResultsOfOneAtATime) {
  std::vector<Bytes> prints;
  for (int finger = 101; finger <= 103; ++finger)
    for (int impression = 1; impression <= 3; ++impression) {
      prints.push_back(SamplePrint(std::to_string(finger) + "_" + std::to_string(impression) + ".tif"));
      ASSERT_FALSE(prints.back().empty()) << "sample prints missing";
    }
  // The level is set before any thread starts, so the threads and the lone run all match at level
  // 3.
  matchSetSecurityLevel(3);
  std::vector<std::thread> threads;
  std::vector<Work> seen(kThreads);
  // Each thread writes only its own slot of seen. The vector was sized up front, so the slots
  // never move.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[size_t(t)] = DoAll(prints, size_t(t)); });
  for (auto& th : threads) th.join();

  // The reference run takes place after every thread has joined, on this thread alone.
  const Work alone = DoAll(prints, 0);
  // The prepared path must give the same score as the plain match for every pair.
  EXPECT_EQ(alone.prepared, alone.matched);
  int matches = 0;
  for (int m : alone.matched) matches += m > 0;
  EXPECT_GE(matches, 9 + 6) << matches;  // each with itself and captures of one finger with each other
  for (int t = 0; t < kThreads; ++t) {
    const Work& w = seen[size_t(t)];
    for (size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(w.extracted[i], alone.extracted[i]) << "thread " << t << " print " << i;
    EXPECT_EQ(w.matched, alone.matched) << "thread " << t;
    EXPECT_EQ(w.prepared, alone.prepared) << "thread " << t;
  }
}

}  // namespace
}  // namespace capan
