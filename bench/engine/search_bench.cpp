// 1:N search with the client engine in one process: one never-enrolled probe
// against 10,000 prepared references (synthetic fingers, engine_fingers.h),
// searched by 1, 2, 4 and 8 threads of the identification server's search
// pool, which take the references in small runs from a shared counter
// (comparisons differ in cost, so an even split leaves threads idle while the
// slowest finishes). Counters:
// comparisons per second (wall clock) and the processor time per search, so
// that a loaded machine shows in the figures rather than hiding in them.
// Also the search through the public entry point, EngineVerifySized over the
// default context, from one and eight threads.
#include <benchmark/benchmark.h>
#include <clientengine/prepared.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

// A person waits long for the first figure's line: said once, before it.
void SayOnceWhySpeedupsTakeLong(size_t threads) {
  static std::once_flag said;
  std::call_once(said, [threads] {
    std::fprintf(stderr,
                 "speed-ups: rounds of one thread against %zu, ten seconds or more for each figure, "
                 "its line shown when it is done\n",
                 threads);
  });
}

// The speed-up of `threads` threads over one, from rounds that time a search
// by one thread and a search by `threads` threads back to back: on a shared
// machine whose speed drifts, each round's two figures see the same load.
// Time shown: the many-thread searches; counter: the median round's ratio.
template <typename Work>
void MeasureSpeedup(benchmark::State& state, Work work) {
  const size_t threads = size_t(state.range(0));
  SayOnceWhySpeedupsTakeLong(threads);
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

// The same search through the public entry point: 5,120 references as bytes,
// each compared with the probe by EngineVerifySized over the default context
// (both templates decoded and paired anew by each comparison), by threads of
// the search pool or by threads started for the search (each new thread
// begins without a working state of its own), which take runs of kRun
// references from a shared counter.
struct PublicGallery {
  std::vector<const benchfingers::Bytes*> references;
  const benchfingers::Bytes* probe = nullptr;
};
constexpr size_t kPublicReferences = 5120;

const PublicGallery& PublicReferences() {
  static const PublicGallery gallery = [] {
    EngineInitialize();  // kept for the process
    PublicGallery g;
    for (int i = 0; i < benchfingers::kLargest && g.references.size() < kPublicReferences; ++i)
      if (const auto& t = Fingers()[size_t(i)].first; !t.empty()) g.references.push_back(&t);
    for (int i = benchfingers::kLargest; i < benchfingers::kLargest + benchfingers::kOutsiders && !g.probe; ++i)
      if (const auto& t = Fingers()[size_t(i)].first; !t.empty()) g.probe = &t;
    return g;
  }();
  return gallery;
}

enum class Threads { kPooled, kStarted };

// fn(index, begin, end) for the runs of [0, n), by `threads` threads.
template <typename Fn>
void ForEachRun(Threads kind, size_t threads, size_t n, Fn fn) {
  if (kind == Threads::kPooled) return Pool(threads).ForEachChunk(n, kRun, fn);
  const size_t runs = (n + kRun - 1) / kRun;
  std::atomic<size_t> next{0};
  std::vector<std::thread> started;
  for (size_t t = 0; t < threads; ++t)
    started.emplace_back([&] {
      for (size_t r; (r = next.fetch_add(1)) < runs;) fn(r, r * kRun, std::min(n, (r + 1) * kRun));
    });
  for (std::thread& t : started) t.join();
}

// One search; the best score.
int PublicSearch(const PublicGallery& g, Threads kind, size_t threads) {
  const size_t n = g.references.size();
  std::vector<int> best((n + kRun - 1) / kRun, -1);
  const benchfingers::Bytes& probe = *g.probe;
  ForEachRun(kind, threads, n, [&](size_t index, size_t begin, size_t end) {
    EngineMatchResult r;
    int most = -1;
    for (size_t i = begin; i < end; ++i) {
      const benchfingers::Bytes& reference = *g.references[i];
      r.size = ENGINE_MATCH_RESULT_SHORT;
      EngineVerifySized(reference.data(), int(reference.size()), probe.data(), int(probe.size()), &r, nullptr);
      most = std::max(most, r.score);
    }
    best[index] = most;
  });
  return *std::max_element(best.begin(), best.end());
}

// As many runs of pure integer arithmetic, each item about as long as a
// public comparison, shared out the same way: the most this machine gives.
uint64_t PublicCompute(Threads kind, size_t threads) {
  std::vector<uint64_t> sums((kPublicReferences + kRun - 1) / kRun);
  ForEachRun(kind, threads, kPublicReferences, [&](size_t index, size_t begin, size_t end) {
    uint64_t x = index + 1;
    for (size_t i = 0; i < (end - begin) * 18000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    sums[index] = x;
  });
  return sums[0];
}

// One search by range(0) threads, pooled (range(1) != 0) or started. Counters:
// the processor time per comparison, all of it and that spent in the kernel
// (page faults, locks), and the page faults: on a loaded machine the wall
// clock says little, but a comparison from eight threads should cost what it
// costs from one.
void BM_PublicSearch(benchmark::State& state) {
  const PublicGallery& g = PublicReferences();
  if (!g.probe || g.references.size() < kPublicReferences) return state.SkipWithError("synthetic templates missing");
  const size_t threads = size_t(state.range(0));
  const Threads kind = state.range(1) ? Threads::kPooled : Threads::kStarted;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) benchmark::DoNotOptimize(PublicSearch(g, kind, threads));
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double comparisons = double(kPublicReferences) * double(state.iterations());
  const double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  state.counters["cpu_us/cmp"] = (seconds(after.ru_utime) - seconds(before.ru_utime) + sys) * 1e6 / comparisons;
  state.counters["sys_us/cmp"] = sys * 1e6 / comparisons;
  state.counters["faults/search"] = double(after.ru_minflt - before.ru_minflt) / double(state.iterations());
}
BENCHMARK(BM_PublicSearch)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->ArgNames({"threads", "pooled"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Speed-ups of 8 threads over one, pooled (range(0) != 0) or started, of the
// search and of its arithmetic stand-in, measured alike.
void BM_PublicSearchSpeedup(benchmark::State& state) {
  const PublicGallery& g = PublicReferences();
  if (!g.probe || g.references.size() < kPublicReferences) return state.SkipWithError("synthetic templates missing");
  const Threads kind = state.range(1) ? Threads::kPooled : Threads::kStarted;
  MeasureSpeedup(state, [&](size_t threads) { return PublicSearch(g, kind, threads); });
}
BENCHMARK(BM_PublicSearchSpeedup)
    ->ArgsProduct({{8}, {1, 0}})
    ->ArgNames({"threads", "pooled"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);

void BM_PublicComputeSpeedup(benchmark::State& state) {
  const Threads kind = state.range(1) ? Threads::kPooled : Threads::kStarted;
  MeasureSpeedup(state, [&](size_t threads) { return PublicCompute(kind, threads); });
}
BENCHMARK(BM_PublicComputeSpeedup)
    ->ArgsProduct({{8}, {1, 0}})
    ->ArgNames({"threads", "pooled"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);

// The search's speed-up as a share of its arithmetic stand-in's, each round
// timing both with one and with 8 threads back to back, so that a load that
// drifts between rounds cancels out: 1 means the search scales as well as
// work that shares nothing. Time shown: the 8-thread searches.
void BM_PublicSearchScaling(benchmark::State& state) {
  const PublicGallery& g = PublicReferences();
  if (!g.probe || g.references.size() < kPublicReferences) return state.SkipWithError("synthetic templates missing");
  const Threads kind = state.range(1) ? Threads::kPooled : Threads::kStarted;
  const size_t threads = size_t(state.range(0));
  using Clock = std::chrono::steady_clock;
  auto time = [](auto work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> shares, searchSpeedups, computeSpeedups;
  for (auto _ : state) {
    const double search1 = time([&] { benchmark::DoNotOptimize(PublicSearch(g, kind, 1)); });
    const double searchN = time([&] { benchmark::DoNotOptimize(PublicSearch(g, kind, threads)); });
    const double compute1 = time([&] { benchmark::DoNotOptimize(PublicCompute(kind, 1)); });
    const double computeN = time([&] { benchmark::DoNotOptimize(PublicCompute(kind, threads)); });
    state.SetIterationTime(searchN);
    searchSpeedups.push_back(search1 / searchN);
    computeSpeedups.push_back(compute1 / computeN);
    shares.push_back(searchSpeedups.back() / computeSpeedups.back());
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["speedup"] = median(searchSpeedups);
  state.counters["compute_speedup"] = median(computeSpeedups);
  state.counters["of_compute"] = median(shares);
}
BENCHMARK(BM_PublicSearchScaling)
    ->ArgsProduct({{8}, {1, 0}})
    ->ArgNames({"threads", "pooled"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);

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
