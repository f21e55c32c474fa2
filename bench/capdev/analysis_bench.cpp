// Quality, extraction and matching of the capacitive-sensor analysis library on
// the FVC 2002 DB3 (capacitive) prints.
#include <benchmark/benchmark.h>

#include <memory>

#include "capdev/prepared_match.h"
#include "prints.h"
#include "sample_data.h"

namespace {

// Loads the DB3_B prints and extracts their templates on the first call only, since the static is
// initialised once. Extract's result is ignored, so a print whose extraction failed stays in the
// list.
std::vector<capbench::Print>& Prints() {
  static std::vector<capbench::Print> prints = [] {
    auto p = capbench::LoadPrints("DB3_B");
    for (auto& print : p) capbench::Extract(print);
    return p;
  }();
  return prints;
}

void BM_QualityPerImage(benchmark::State& state) {
  auto& prints = Prints();
  // The list is empty when no sample prints could be read, and the benchmark ends with the
  // missing-samples message instead of indexing an empty vector.
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qualityScore(prints[i].pixels.data(), capbench::kHeight, capbench::kWidth));
    // Cycles round-robin through the prints: with 80 prints, iteration 80 returns to print 0.
    i = (i + 1) % prints.size();
  }
}
BENCHMARK(BM_QualityPerImage);

void BM_ExtractPerImage(benchmark::State& state) {
  auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  // The template buffer has the largest template size, so every extraction fits; it is reused
  // across iterations.
  std::vector<unsigned char> work, tmpl(CAPAN_MAX_TEMPLATE_BYTES);
  size_t i = 0;
  for (auto _ : state) {
    // The extraction overwrites its input, so each iteration needs a fresh copy of the pixels; the
    // copy is kept out of the timing.
    state.PauseTiming();
    work = prints[i].pixels;  // the extraction works in place
    state.ResumeTiming();
    int count = 0;
    // Uses the same arguments as capbench::Extract, so it times the extraction that the match
    // benchmarks rely on.
    benchmark::DoNotOptimize(minuExtract(work.data(), capbench::kHeight, capbench::kWidth, tmpl.data(), &count,
                                         nullptr, 0, CAPAN_FORMAT_PACKED, 70));
    i = (i + 1) % prints.size();
  }
}
BENCHMARK(BM_ExtractPerImage);

// Genuine (1) or impostor (0) pairs of the prints.
std::vector<std::pair<size_t, size_t>> Pairs(const std::vector<capbench::Print>& prints, bool genuine) {
  // Takes each unordered pair once (a < b). With all 10 x 8 prints loaded, that gives 3160 pairs:
  // 10 x 28 = 280 genuine and 2880 impostor.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 0; a < prints.size(); ++a)
    for (size_t b = a + 1; b < prints.size(); ++b)
      if ((prints[a].finger == prints[b].finger) == genuine) pairs.emplace_back(a, b);
  return pairs;
}

// One comparison of two templates at level 3, over genuine (arg 1) or impostor (arg 0) pairs.
void BM_MatchPerPair(benchmark::State& state) {
  auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  // An argument of 1 selects the genuine pairs and 0 the impostor pairs.
  const auto pairs = Pairs(prints, state.range(0) == 1);
  // The matcher settings are global, so the configuration is reset and level 3 is set before any
  // comparison.
  matchReadConfig(nullptr);
  matchSetSecurityLevel(3);
  std::vector<unsigned char> ta, tb;
  size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i];
    state.PauseTiming();
    // Each comparison gets fresh copies of both templates; the copying is not timed.
    ta = prints[a].tmpl;
    tb = prints[b].tmpl;
    state.ResumeTiming();
    benchmark::DoNotOptimize(matchTemplates(ta.data(), prints[a].count, tb.data(), prints[b].count));
    i = (i + 1) % pairs.size();
  }
}
BENCHMARK(BM_MatchPerPair)->Arg(1)->Arg(0);

// The prints' templates prepared once at security level 3.
std::vector<std::shared_ptr<const capan::PreparedTemplate>> PreparedAtLevelThree(
    const std::vector<capbench::Print>& prints) {
  matchReadConfig(nullptr);
  matchSetSecurityLevel(3);
  std::vector<std::shared_ptr<const capan::PreparedTemplate>> prepared;
  for (const auto& p : prints) {
    // Prepare takes a mutable pointer, so it gets a copy rather than the stored template.
    std::vector<unsigned char> t = p.tmpl;
    prepared.push_back(capan::PreparedTemplate::Prepare(t.data(), p.count));
  }
  return prepared;
}

// The same comparisons of templates prepared once, as a search or an evaluation compares them.
void BM_MatchPreparedPerPair(benchmark::State& state) {
  auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  const auto pairs = Pairs(prints, state.range(0) == 1);
  // Preparation, including setting level 3, happens before the loop, so only Match is timed.
  const auto prepared = PreparedAtLevelThree(prints);
  size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i];
    benchmark::DoNotOptimize(capan::PreparedTemplate::Match(*prepared[a], *prepared[b]));
    i = (i + 1) % pairs.size();
  }
}
BENCHMARK(BM_MatchPreparedPerPair)->Arg(1)->Arg(0);

// Every pair of prepared templates once per iteration: a fixed amount of work,
// for instruction counts (valgrind --tool=callgrind) before and after a change.
void BM_MatchPreparedAllPairs(benchmark::State& state) {
  auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  const auto prepared = PreparedAtLevelThree(prints);
  for (auto _ : state)
    for (size_t a = 0; a < prepared.size(); ++a)
      for (size_t b = a + 1; b < prepared.size(); ++b)
        benchmark::DoNotOptimize(capan::PreparedTemplate::Match(*prepared[a], *prepared[b]));
  // There are n(n-1)/2 pairs per iteration; with 80 prints that is 3160.
  const int64_t pairs = static_cast<int64_t>(prepared.size() * (prepared.size() - 1) / 2);
  state.SetItemsProcessed(state.iterations() * pairs);
}
BENCHMARK(BM_MatchPreparedAllPairs)->Unit(benchmark::kMillisecond);

void BM_LatentComparePerPair(benchmark::State& state) {
  auto& prints = Prints();
  // At least two prints are needed, since each comparison uses a print and its successor.
  if (prints.size() < 2) return state.SkipWithError(bench_data::MissingSamples().c_str());
  size_t i = 0;
  for (auto _ : state) {
    const auto& a = prints[i];
    // LoadPrints orders the prints by finger, then impression, so neighbours are mostly the same
    // finger. With all prints loaded, 7 of every 8 pairs are genuine, and the last print wraps to
    // the first.
    const auto& b = prints[(i + 1) % prints.size()];
    benchmark::DoNotOptimize(matchLatentCompare(a.tmpl.data(), a.count, b.tmpl.data(), b.count));
    i = (i + 1) % prints.size();
  }
}
BENCHMARK(BM_LatentComparePerPair);

}  // namespace
