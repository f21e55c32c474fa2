// Extraction of 256 x 300 prints: the export at the default FILTER and the
// extractor at FILTER 0, 1 and 2.
#include <benchmark/benchmark.h>

#include <vector>

#include "ext/extractor.h"
#include "fvc_images.h"
#include "ridgext.h"
#include "sample_data.h"

namespace {

const std::vector<ridge::testing::Print>& Prints() {
  static const std::vector<ridge::testing::Print> prints = ridge::testing::LoadPrints(2);
  return prints;
}

// The whole export in swipe mode: where sensor control sits beside the
// library, this includes its background clearing of each image.
void BM_xtrtk10_DefaultFilter(benchmark::State& state) {
  const auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  size_t i = 0;
  for (auto _ : state) {
    MinutiaRecord* records = nullptr;
    benchmark::DoNotOptimize(xtrtk10(&prints[i++ % prints.size()].image, &records));
    xtrfree(records);
  }
}
BENCHMARK(BM_xtrtk10_DefaultFilter)->Unit(benchmark::kMillisecond);

void BM_ExtractAtFilter(benchmark::State& state) {
  const auto& prints = Prints();
  if (prints.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  const int filter = static_cast<int>(state.range(0));
  size_t i = 0;
  std::vector<MinutiaRecord> out;
  for (auto _ : state) {
    const auto& p = prints[i++ % prints.size()];
    benchmark::DoNotOptimize(ridge::ext::ExtractMinutiae(p.image.pixels + 6 * 256, 34, filter, out));
  }
}
BENCHMARK(BM_ExtractAtFilter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
