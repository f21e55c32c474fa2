// Extraction and matching from many threads at once: each thread extracts
// every print and compares every pair of templates, and gets exactly what one
// caller doing the same work alone gets. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fvc_images.h"
#include "ridgematch_concurrent.h"
#include "ridgext.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ridge::testing::LoadPrints;
using ridge::testing::Print;

constexpr int kThreads = 8;
constexpr int kMaxMinutiae = 60;

struct Extraction {
  int result = 0;
  Bytes tmpl;
  bool operator==(const Extraction&) const = default;
};

Extraction Extract(const Print& p) {
  Extraction e;
  e.tmpl.assign(6 * kMaxMinutiae, 0);
  e.result = ridgextGetMinutiae(&p.image, e.tmpl.data(), kMaxMinutiae);
  e.tmpl.resize(e.result > 0 ? 6 * static_cast<size_t>(e.result) : 0);
  return e;
}

struct Outcome {
  int result = 0, score = 0;
  bool operator==(const Outcome&) const = default;
};

// Every template against every other, in the order given by `start`.
std::vector<Outcome> CompareAll(const ridge::MatchSettings& settings, const std::vector<Extraction>& extracted,
                                size_t start) {
  std::vector<std::shared_ptr<const ridge::PreparedMinutiae>> prepared;
  for (const Extraction& e : extracted)
    prepared.push_back(ridge::PrepareMinutiae(settings, e.tmpl.data(), e.result));
  const size_t n = prepared.size();
  std::vector<Outcome> out(n * n);
  for (size_t k = 0; k < n * n; ++k) {
    const size_t pair = (k + start) % (n * n), i = pair / n, j = pair % n;
    if (!prepared[i] || !prepared[j]) continue;
    const ridge::MinutiaeVerdict v = ridge::VerifyPrepared(settings, *prepared[i], *prepared[j]);
    out[pair] = {v.result, v.score};
  }
  return out;
}

TEST(RidgeThreads, ExtractingAndMatchingAtOnceGiveTheResultsOfOneAtATime) {
  std::vector<Print> prints = LoadPrints(2);
  ASSERT_GE(prints.size(), 30u) << "sample prints missing";
  prints.resize(16);  // enough for threads to meet in every stage; the sanitizer run stays short
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  const ridge::MatchSettings settings = ridge::MatchSettings::Current();

  std::vector<Extraction> alone;
  for (const Print& p : prints) alone.push_back(Extract(p));
  const std::vector<Outcome> expected = CompareAll(settings, alone, 0);

  std::vector<std::vector<Extraction>> extracted(kThreads, std::vector<Extraction>(prints.size()));
  std::vector<std::vector<Outcome>> compared(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread starts at a different print, so different images are in work at once.
      for (size_t k = 0; k < prints.size(); ++k) {
        const size_t i = (k + 5 * static_cast<size_t>(t)) % prints.size();
        extracted[t][i] = Extract(prints[i]);
      }
      compared[t] = CompareAll(settings, extracted[t], 37 * static_cast<size_t>(t));
    });
  for (auto& th : threads) th.join();

  int matches = 0;
  for (const Outcome& o : expected) matches += o.result == 1;
  EXPECT_GE(matches, static_cast<int>(prints.size()) / 2);
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(extracted[t][i], alone[i]) << "thread " << t << " " << prints[i].name;
    EXPECT_EQ(compared[t], expected) << "thread " << t;
  }
}

}  // namespace
