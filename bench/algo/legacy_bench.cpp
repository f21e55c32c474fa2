// The legacy extractor beside the current one on 256 x 300 prints.
#include <benchmark/benchmark.h>

#include <vector>

#include "fvc_images.h"
#include "ridgext.h"
#include "sample_data.h"

namespace {

// The prints load on the first call and are then kept for the rest of the run, so every benchmark
// in this file works on the same set.
const std::vector<ridge::testing::Print>& Prints() {
  static const std::vector<ridge::testing::Print> prints = ridge::testing::LoadPrints(2);
  return prints;
}

// The extractor is a template argument, so both forms run through one identical loop and differ
// only in the function called.
template <int (*Extract)(const SensorImage*, MinutiaRecord**)>
void BM_Extract(benchmark::State& state) {
  const auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  size_t i = 0;
  int64_t minutiae = 0;
  for (auto _ : state) {
    MinutiaRecord* records = nullptr;
    const int n = Extract(&prints[i++ % prints.size()].image, &records);
    benchmark::DoNotOptimize(n);
    // Negative results are counted as zero, so failed extractions add no minutiae.
    minutiae += n > 0 ? n : 0;
    xtrfree(records);
  }
  // This gives the mean minutiae per iteration. For example, three iterations returning 30, -1 and
  // 36 give 66 / 3 = 22.
  state.counters["minutiae"] = benchmark::Counter(double(minutiae) / double(state.iterations()));
}
BENCHMARK(BM_Extract<xtrtk10>)->Name("xtrtk10")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Extract<xtrtk10_old>)->Name("xtrtk10_old")->Unit(benchmark::kMillisecond);

}  // namespace
