// Verification at 20, 40 and 60 minutiae with rotation settings 1 and 5, and
// the selection of the best of three samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "ridgematch.h"
#include "synthetic_templates.h"

namespace {

using ridge::testing::Impression;
using ridge::testing::Plain;
using ridge::testing::Scrambled;
using ridge::testing::SpreadMinutiae;

// range(0): minutiae, range(1): rotation setting, range(2): 1 genuine, 0 impostor.
void BM_VerifyMinutiae(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ridgematchAllowableRotate(static_cast<int>(state.range(1)));
  ridgematchSecurityLevel(3);
  const auto a = SpreadMinutiae(n, 1);
  const auto b = state.range(2) ? Impression(a, 2, 6, -4) : SpreadMinutiae(n, 3);
  const auto sa = Scrambled(a), sb = Scrambled(b);
  for (auto _ : state) benchmark::DoNotOptimize(ridgematchVerifyMinutiae(sa.data(), n, sb.data(), n));
  ridgematchAllowableRotate(5);
}
BENCHMARK(BM_VerifyMinutiae)
    ->ArgsProduct({{20, 40, 60}, {1, 5}, {0, 1}})
    ->ArgNames({"minutiae", "rotation", "genuine"})
    ->Unit(benchmark::kMicrosecond);

void BM_sho511low(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ridgematchAllowableRotate(static_cast<int>(state.range(1)));
  const auto a = Plain(SpreadMinutiae(n, 1)), b = Plain(SpreadMinutiae(n, 3));
  for (auto _ : state) benchmark::DoNotOptimize(sho511low(a.data(), n, b.data(), n));
  ridgematchAllowableRotate(5);
}
BENCHMARK(BM_sho511low)
    ->ArgsProduct({{20, 40, 60}, {1, 5}})
    ->ArgNames({"minutiae", "rotation"})
    ->Unit(benchmark::kMicrosecond);

void BM_SelectMinutiae(benchmark::State& state) {
  const auto base = SpreadMinutiae(40, 4);
  std::vector<uint8_t> t[3] = {Scrambled(base), Scrambled(Impression(base, 5, 3, 2)),
                               Scrambled(Impression(base, 6, -2, 4))};
  SampleEntry entries[3] = {{t[0].data(), 40}, {t[1].data(), 40}, {t[2].data(), 40}};
  for (auto _ : state) benchmark::DoNotOptimize(ridgematchSelectMinutiae(entries, 3));
}
BENCHMARK(BM_SelectMinutiae)->Unit(benchmark::kMicrosecond);

}  // namespace
