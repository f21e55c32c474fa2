// Making synthetic prints: a finger (ridge growth and truth) and an impression of it.
#include <benchmark/benchmark.h>

#include "fpsynth/synth.h"

namespace {

void BM_MakeFinger(benchmark::State& state) {
  // Each run's two arguments fill the first two option fields; the third is fixed at 500.
  const fpsynth::FingerOptions options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 500};
  int finger = 0;
  // The pre-incremented counter gives each iteration a new seed, (1, 1), (1, 2) and so on, so no
  // iteration rebuilds a finger already made.
  for (auto _ : state) benchmark::DoNotOptimize(fpsynth::MakeFinger(fpsynth::FingerSeed(1, ++finger), options));
}
BENCHMARK(BM_MakeFinger)->Args({256, 300})->Args({388, 374})->Unit(benchmark::kMillisecond);

void BM_MakeImpression(benchmark::State& state) {
  // The finger is made once, before the timed loop, so only impressions are timed; each iteration
  // asks for a different impression.
  const fpsynth::Finger finger = fpsynth::MakeFinger(1);
  int impression = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(fpsynth::MakeImpression(finger, fpsynth::RandomImpression(1, 1, ++impression)));
}
BENCHMARK(BM_MakeImpression)->Unit(benchmark::kMillisecond);

}  // namespace
