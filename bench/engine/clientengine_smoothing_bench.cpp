// The client engine's smoothing and binarisation stages one by one, on the
// working images that the extraction hands them for a sample print of
// 388 x 374 pixels (default profile).
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "context.h"
#include "feature_set.h"
#include "oriented_means.h"
#include "sample_data.h"
#include "stages.h"

namespace clientengine {
namespace {

// The images before each stage, made by the stages that come first.
struct Inputs {
  // Context and feature set (singular points) that the stages read, built once in Prepared.
  EngineContext c;
  FeatureSet fs;
  bool ok = false;
  Image beforeOriented, m, beforeAdaptiveBinarise, beforeIterative, beforeAdaptive, density, beforeDensity,
      densityAfter, mAfter, beforeMajority, binary;
};

// Built on the first call by a function-local static initialiser and shared by every benchmark
// here. If the print is missing, it comes back with ok false and empty images.
const Inputs& Prepared() {
  static const std::unique_ptr<Inputs> in = [] {
    auto p = std::make_unique<Inputs>();
    Inputs& s = *p;
    const std::string path = bench_data::SampleFolder() + "/DB1_B/101_1.tif";
    const cv::Mat print = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (print.empty()) return p;
    // The context is built before any stage runs because each stage below reads its radii and
    // limits.
    BuildContext(s.c, 0, 256);
    const EngineContext& c = s.c;
    Image w = ResampleToWorking(print.data, print.cols, print.rows, print.cols, print.rows);
    Image m(w.width, w.height, 0), n, ridgeMap, flow;
    Smooth3x3(w);
    n = NormaliseContrast(w, BoxMean(w, c.localMeanRadius), c.deviationRadius);
    Smooth3x3(n);
    BlockField blocks = BlockOrientation(n, c.gradientEnergyLimit);
    CleanBlocks(blocks, c.coherenceLimit);
    PixelOrientation(n, c.pixelOrientationRadius, c.gradientEnergyLimit, m, &flow);
    // Singular points found from the block field are stored in s.fs, so AdaptiveSmoothing can be
    // handed them later.
    s.fs.singularCount = LocateSingularPoints(FindBlockSingularPoints(blocks), m, c, s.fs.singular, kMaxPackedSingular);
    SegmentAndRate(flow, s.fs.singular, s.fs.singularCount, c, m);
    // The stages work on w, m and n in place, so every snapshot is taken just before the stage
    // that consumes it; moving a snapshot after its stage would time that stage on its own output.
    s.beforeOriented = w, s.m = m;
    OrientedSmoothing(w, m);
    s.beforeAdaptiveBinarise = w;
    AdaptiveBinarise(w, m, c, n, ridgeMap);
    s.beforeIterative = w;
    IterativeSmoothing(w, c);
    // AdaptiveSmoothing changes n and m as well as w, so both are saved before it (density, m) and
    // after it (densityAfter, mAfter) for the stages that follow.
    s.beforeAdaptive = w, s.density = n;
    AdaptiveSmoothing(w, m, n, s.fs.singular, s.fs.singularCount, c);
    s.beforeDensity = w, s.densityAfter = n, s.mAfter = m;
    BinariseByDensity(w, n, c, 0xF8);
    s.beforeMajority = w;
    MajorityFilter(w);
    s.binary = w;
    s.ok = true;
    return p;
  }();
  return *in;
}

// Restores w from the snapshot on every iteration, because each stage overwrites its input. The
// copy is counted in the timing.
template <typename Stage>
void Run(benchmark::State& state, const Image& start, Stage stage) {
  // Every benchmark calls Prepared() before Run, but the missing-sample check happens here.
  if (!Prepared().ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Image w;
  for (auto _ : state) {
    w = start;
    stage(w);
    benchmark::DoNotOptimize(w.pixels.data());
  }
}

void BM_StageOrientedSmoothing(benchmark::State& state) {
  const Inputs& s = Prepared();
  Run(state, s.beforeOriented, [&](Image& w) { OrientedSmoothing(w, s.m); });
}
BENCHMARK(BM_StageOrientedSmoothing)->Unit(benchmark::kMicrosecond);

void BM_StageAdaptiveBinarise(benchmark::State& state) {
  const Inputs& s = Prepared();
  // The stage's output images live across iterations and are reused by every call.
  Image density, ridgeMap;
  Run(state, s.beforeAdaptiveBinarise, [&](Image& w) { AdaptiveBinarise(w, s.m, s.c, density, ridgeMap); });
}
BENCHMARK(BM_StageAdaptiveBinarise)->Unit(benchmark::kMicrosecond);

void BM_StageIterativeSmoothing(benchmark::State& state) {
  const Inputs& s = Prepared();
  Run(state, s.beforeIterative, [&](Image& w) { IterativeSmoothing(w, s.c); });
}
BENCHMARK(BM_StageIterativeSmoothing)->Unit(benchmark::kMicrosecond);

void BM_StageAdaptiveSmoothing(benchmark::State& state) {
  const Inputs& s = Prepared();
  Image m, density;
  Run(state, s.beforeAdaptive, [&](Image& w) {
    // AdaptiveSmoothing alters m and the density image, so both are restored from their snapshots
    // inside the timed loop.
    m = s.m, density = s.density;
    AdaptiveSmoothing(w, m, density, s.fs.singular, s.fs.singularCount, s.c);
  });
}
BENCHMARK(BM_StageAdaptiveSmoothing)->Unit(benchmark::kMicrosecond);

void BM_StageBinariseByDensity(benchmark::State& state) {
  const Inputs& s = Prepared();
  Run(state, s.beforeDensity, [&](Image& w) { BinariseByDensity(w, s.densityAfter, s.c, 0xF8); });
}
BENCHMARK(BM_StageBinariseByDensity)->Unit(benchmark::kMicrosecond);

void BM_StageMajorityAndRidgeDensity(benchmark::State& state) {
  const Inputs& s = Prepared();
  Run(state, s.beforeMajority, [&](Image& w) {
    MajorityFilter(w);
    // Uses the orientation as AdaptiveSmoothing left it, matching what the preparation passed on
    // to these stages.
    benchmark::DoNotOptimize(RidgeDensity(w, s.mAfter));
  });
}
BENCHMARK(BM_StageMajorityAndRidgeDensity)->Unit(benchmark::kMicrosecond);

// One pass of oriented means over the print along its orientation field, with
// each code: 0 plain C++, 1 SSE2, 2 AVX2 (where the processor has it).
void BM_OrientedMeanRows(benchmark::State& state) {
  const Inputs& s = Prepared();
  if (!s.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  const auto code = OrientedMeanRows::Code(state.range(0));
  // Skips rather than runs a code path the processor cannot execute.
  if (!OrientedMeanRows::Supports(code)) return state.SkipWithError("the processor lacks this code");
  Image w = s.beforeOriented;
  for (auto _ : state) {
    // Built from the pre-smoothing image on every iteration, so its setup is part of the time.
    OrientedMeanRows rows(s.beforeOriented);
    uint8_t* kernels = rows.Kernels();
    for (int y = 0; y < w.height; ++y) {
      const uint8_t* m = s.m.row(y);
      // Each pixel's kernel is its orientation bits from m, capped at kBoxKernel.
      for (int x = 0; x < w.width; ++x) kernels[x] = std::min(uint8_t(m[x] & kOrientationBits), kBoxKernel);
      // Writes row y into w; w only receives output, so it needs no reset between iterations.
      benchmark::DoNotOptimize(rows.RowWith(code, y, w.row(y)));
    }
  }
}
// One run per code path, 0 to 2.
BENCHMARK(BM_OrientedMeanRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace clientengine
