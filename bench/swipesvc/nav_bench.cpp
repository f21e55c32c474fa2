// The motion detector of mouse emulation on one batch of 256 lines: a swipe
// over the sensor (finger events and velocity frames) and a batch with no
// finger (finger tests only). The signal thread runs it once per batch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "nav_motion_detector.h"
#include "zyndriver/nav_swipe.h"

namespace {

using zynsvc::nav::NAVInput;
using zynsvc::nav::NAVReport;

std::unique_ptr<NAVInput> batch(const std::vector<uint8_t>& lines) {
  auto input = std::make_unique<NAVInput>();
  std::memset(input.get(), 0, sizeof(NAVInput));
  const size_t n = std::min(lines.size(), size_t{zynsvc::nav::kNavLinesPerRead} * zynsvc::nav::kNavLineBytes);
  std::memcpy(input->lines, lines.data(), n);
  input->cbRead = static_cast<uint32_t>(n);
  return input;
}

void run(benchmark::State& state, const std::vector<uint8_t>& lines) {
  const auto source = batch(lines);
  auto input = std::make_unique<NAVInput>();
  NAVReport report{};
  zynsvc::nav::NAV_MotionDetector detector;
  for (auto _ : state) {
    std::memcpy(input.get(), source.get(), sizeof(NAVInput));
    benchmark::DoNotOptimize(detector.run(*input, report));
  }
  state.SetItemsProcessed(state.iterations() * zynsvc::nav::kNavLinesPerRead);
}

void BM_NavSwipeBatch(benchmark::State& state) {
  zyndriver::NavSwipe swipe;
  swipe.idleBefore = 20;
  swipe.fingerLines = 216;
  swipe.idleAfter = 20;
  run(state, zyndriver::navSwipeLines(swipe));
}
BENCHMARK(BM_NavSwipeBatch)->Unit(benchmark::kMicrosecond);

void BM_NavIdleBatch(benchmark::State& state) { run(state, zyndriver::navIdleLines(256)); }
BENCHMARK(BM_NavIdleBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
