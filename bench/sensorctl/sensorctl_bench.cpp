// Sensor control: reconstruction of a 400-line swipe, background removal of one
// image, and a full simulated capture with extraction.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <memory>
#include <vector>

#include "fpsynth/synth.h"
#include "plat/clock.h"
#include "ridgext.h"
#include "senctl.h"
#include "senctl/cleaning.h"
#include "swipe/reconstruct.h"
#include "zynsim.h"

namespace {

// Captures come from the swipe API's simulated sensor, which serves only where named.
[[maybe_unused]] const bool kSimulatedSensor = setenv("ZYNTANDEM_BACKEND", "simulated", 0) == 0;

std::vector<uint8_t> Finger() {
  const fpsynth::Finger finger = fpsynth::MakeFinger(7);
  fpsynth::ImpressionParams params;
  return fpsynth::MakeImpression(finger, params).image.pixels;
}

// 400 raw lines of a print, in rate bins 24 down to 2 (16 or 17 lines a bin).
void BM_Reconstruct400Lines(benchmark::State& state) {
  const std::vector<uint8_t> finger = Finger();
  const int n = 400;
  std::vector<uint8_t> lines(static_cast<size_t>(n) * 240), rates(static_cast<size_t>(n) * 26);
  for (int i = 0; i < n; ++i) {
    const int bin = 24 - i * 23 / n;
    for (int c = 0; c < 240; ++c) lines[static_cast<size_t>(i) * 240 + c] = static_cast<uint8_t>(255 - finger[(i * 300 / n) * 256 + 8 + c]);
    for (int j = 0; j < 26; ++j) rates[static_cast<size_t>(i) * 26 + j] = j <= bin ? 200 : 180;
  }
  auto work = std::make_unique<swipe::ReconstructWork>();
  std::vector<uint8_t> out(400 * 240);
  int produced = 0;
  for (auto _ : state) {
    swipe::ReconstructImage(lines.data(), n, rates.data(), n, out.data(), &produced, nullptr, {}, *work);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_lines"] = produced;
}
BENCHMARK(BM_Reconstruct400Lines);

void BM_BackgroundRemoval(benchmark::State& state) {
  const std::vector<uint8_t> finger = Finger();
  auto src = std::make_unique<SensorImage>();
  auto dst = std::make_unique<SensorImage>();
  std::copy(finger.begin(), finger.end(), src->pixels);
  for (auto _ : state) {
    senctl::CleanResult result;
    benchmark::DoNotOptimize(senctl::RemoveBackground(*src, *dst, 1, 1, &result));
  }
}
BENCHMARK(BM_BackgroundRemoval);

// Sleeps of the capture loop run on a virtual clock: the figure is the work.
void BM_SimulatedCaptureWithExtraction(benchmark::State& state) {
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  const std::vector<uint8_t> finger = Finger();
  zynSimSetFinger(finger.data());
  senctlInit(0x200);
  senctlOpenSensor();
  ridgextInit(0x200);
  auto image = std::make_unique<SensorImage>();
  std::vector<uint8_t> tmpl(6 * 60);
  int minutiae = 0;
  for (auto _ : state) {
    int status = 0;
    if (senctlGetImage(image.get(), &status) != 0) state.SkipWithError("capture failed");
    minutiae = ridgextGetMinutiae(image.get(), tmpl.data(), 60);
  }
  state.counters["minutiae"] = minutiae;
  senctlCloseSensor();
}
BENCHMARK(BM_SimulatedCaptureWithExtraction)->Unit(benchmark::kMillisecond);

}  // namespace
