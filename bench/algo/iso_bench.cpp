// ISO/IEC 19794-2 record build (mode 1) and parse (mode 2) of one 60-minutia view.
#include <benchmark/benchmark.h>

#include <vector>

#include "ridgext.h"
#include "synthetic_templates.h"

namespace {

// Sixty spread minutiae (seed 7) in scrambled form, plus an entry that points into that buffer.
// The member order matters: scrambled is built before entry takes its data pointer.
struct SixtyMinutiae {
  std::vector<uint8_t> scrambled = ridge::testing::Scrambled(ridge::testing::SpreadMinutiae(60, 7));
  TemplateEntry entry{scrambled.data(), 60, 2, {}};
};

// Times a full build. Each iteration converts the entry into a new record and frees it right away,
// so no records pile up between iterations.
void BM_IsoBuild60(benchmark::State& state) {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  SixtyMinutiae t;
  for (auto _ : state) {
    void* record = nullptr;
    int n = 1;
    benchmark::DoNotOptimize(ridgextChangeFormat(&record, &t.entry, 1, &n));
    ridgextReleaseChangedData(record, 1, 0);
  }
}
BENCHMARK(BM_IsoBuild60)->Unit(benchmark::kMicrosecond);

void BM_IsoParse60(benchmark::State& state) {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  SixtyMinutiae t;
  void* record = nullptr;
  int n = 1;
  // The record is built once, before timing starts, so the loop times only the parse. If the build
  // fails, the benchmark is skipped and the loop runs no iterations.
  if (ridgextChangeFormat(&record, &t.entry, 1, &n) < 0) state.SkipWithError("build failed");
  for (auto _ : state) {
    void* entries = nullptr;
    int count = 0;
    benchmark::DoNotOptimize(ridgextChangeFormat(&entries, record, 2, &count));
    // The parsed entries are freed with the count that the parse itself returned.
    ridgextReleaseChangedData(entries, 2, count);
  }
  // The one record built before the loop is freed only after the last parse.
  ridgextReleaseChangedData(record, 1, 0);
}
BENCHMARK(BM_IsoParse60)->Unit(benchmark::kMicrosecond);

}  // namespace
