// 1:N search with the client engine in one process: one never-enrolled probe
// against 10,000 prepared references (synthetic fingers, engine_fingers.h),
// searched by 1, 2, 4 and 8 threads of the identification server's search
// pool, which take the references in small runs from a shared counter
// (comparisons differ in cost, so an even split leaves threads idle while the
// slowest finishes). Counters:
// comparisons per second (wall clock) and the processor time per search, so
// that a loaded machine shows in the figures rather than hiding in them.
#include <benchmark/benchmark.h>
#include <clientengine/prepared.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "engine_fingers.h"
#include "paired_rounds.h"
#include "search_pool.h"

namespace {

using benchfingers::Fingers;
using clientengine::PreparedTemplate;

struct Gallery {
  std::vector<std::shared_ptr<const PreparedTemplate>> references;
  std::shared_ptr<const PreparedTemplate> probe;
};

const Gallery& References() {
  static const Gallery gallery = [] {
    EngineInitialize();  // kept for the process: the prepared templates read the default context
    Gallery g;
    int code = 0;
    for (int i = 0; i < benchfingers::kLargest; ++i)
      if (const auto& t = Fingers()[size_t(i)].first; !t.empty())
        g.references.push_back(PreparedTemplate::Prepare(t.data(), int(t.size()), &code));
    for (int i = benchfingers::kLargest; i < benchfingers::kLargest + benchfingers::kOutsiders && !g.probe; ++i)
      if (const auto& t = Fingers()[size_t(i)].first; !t.empty())
        g.probe = PreparedTemplate::Prepare(t.data(), int(t.size()), &code);
    return g;
  }();
  return gallery;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The best score of the probe over references [begin, end).
int SearchRange(const Gallery& g, size_t begin, size_t end) {
  int best = -1;
  EngineMatchResult r;
  for (size_t i = begin; i < end; ++i) {
    if (!g.references[i]) continue;
    r.size = ENGINE_MATCH_RESULT_SHORT;
    PreparedTemplate::Verify(*g.references[i], *g.probe, &r);
    if (r.score > best) best = r.score;
  }
  return best;
}

constexpr size_t kRun = 16;  // references taken at a time

// The identification server's pool of search threads, one per thread count,
// kept for the whole run as the server keeps it (a thread started per search
// would build its working state anew each time).
idserver::SearchPool& Pool(size_t threads) {
  static std::map<size_t, std::unique_ptr<idserver::SearchPool>> pools;
  auto& pool = pools[threads];
  if (!pool) pool = std::make_unique<idserver::SearchPool>(threads - 1);
  return *pool;
}

// One search of the whole gallery by `threads` threads; the best score.
int Search(const Gallery& g, size_t threads) {
  const size_t n = g.references.size();
  std::vector<int> best((n + kRun - 1) / kRun, -1);
  Pool(threads).ForEachChunk(n, kRun, [&](size_t index, size_t begin, size_t end) {
    best[index] = SearchRange(g, begin, end);
  });
  return *std::max_element(best.begin(), best.end());
}

void BM_Search(benchmark::State& state) {
  const Gallery& g = References();
  if (!g.probe || g.references.size() < 9000) return state.SkipWithError("synthetic templates missing");
  const size_t threads = size_t(state.range(0)), n = g.references.size();
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(Search(g, threads));
  state.counters["comparisons/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms/search"] = (ProcessCpuSeconds() - cpuBefore) * 1000 / double(state.iterations());
  state.counters["references"] = double(n);
}
BENCHMARK(BM_Search)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The speed-up of `threads` threads over one, from rounds that time a search
// by one thread and a search by `threads` threads back to back: on a shared
// machine whose speed drifts, each round's two figures see the same load.
// Time shown: the many-thread searches; counter: the median round's ratio.
template <typename Work>
void MeasureSpeedup(benchmark::State& state, Work work) {
  const size_t threads = size_t(state.range(0));
  const double ratio = benchpaired::MedianRatio(
      state,
      [&] {
        benchmark::DoNotOptimize(work(size_t(1)));
        return true;
      },
      [&] {
        benchmark::DoNotOptimize(work(threads));
        return true;
      });
  state.counters["speedup"] = ratio > 0 ? 1 / ratio : 0;
}
void BM_SearchSpeedup(benchmark::State& state) {
  const Gallery& g = References();
  if (!g.probe || g.references.size() < 9000) return state.SkipWithError("synthetic templates missing");
  MeasureSpeedup(state, [&](size_t threads) { return Search(g, threads); });
}
BENCHMARK(BM_SearchSpeedup)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// The same measure for work that touches no memory (the same number of runs
// of pure integer arithmetic, about as long as the comparisons they stand
// for, shared out the same way): the most this machine
// gives for `threads` threads, against which the search's speed-up is read.
void BM_ComputeSpeedup(benchmark::State& state) {
  MeasureSpeedup(state, [](size_t threads) {
    constexpr size_t kItems = 10000;
    std::vector<uint64_t> sums((kItems + kRun - 1) / kRun);
    Pool(threads).ForEachChunk(kItems, kRun, [&](size_t index, size_t begin, size_t end) {
      uint64_t x = index + 1;
      for (size_t i = 0; i < (end - begin) * 6000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      sums[index] = x;
    });
    return sums[0];
  });
}
BENCHMARK(BM_ComputeSpeedup)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace
