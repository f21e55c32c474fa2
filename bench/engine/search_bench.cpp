// 1:N search with the client engine in one process: one never-enrolled probe
// against 10,000 prepared references (synthetic fingers, engine_fingers.h),
// the references split evenly over 1, 2, 4 and 8 threads. Counters:
// comparisons per second (wall clock) and the processor time per search, so
// that a loaded machine shows in the figures rather than hiding in them.
#include <benchmark/benchmark.h>
#include <clientengine/prepared.h>
#include <sys/resource.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine_fingers.h"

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

void BM_Search(benchmark::State& state) {
  const Gallery& g = References();
  if (!g.probe || g.references.size() < 9000) return state.SkipWithError("synthetic templates missing");
  const size_t threads = size_t(state.range(0)), n = g.references.size();
  std::vector<int> best(threads);
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&, t] { best[t] = SearchRange(g, n * t / threads, n * (t + 1) / threads); });
    best[0] = SearchRange(g, 0, n / threads);
    for (auto& h : helpers) h.join();
    benchmark::DoNotOptimize(best.data());
  }
  state.counters["comparisons/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms/search"] = (ProcessCpuSeconds() - cpuBefore) * 1000 / double(state.iterations());
  state.counters["references"] = double(n);
}
BENCHMARK(BM_Search)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
