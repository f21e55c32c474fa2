// The extraction stages one at a time on a 388 x 374 print, each on the input
// the extraction gives it.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <string>

#include "clientengine/engine.h"
#include "context.h"
#include "extraction.h"
#include "four_direction.h"
#include "sample_data.h"
#include "stages.h"

namespace clientengine {
namespace {

// Inputs for the stage benchmarks, built once in Prepared.
struct Inputs {
  bool ok = false;  // the sample print was read
  EngineContext c;
  Image w;          // smoothed working image
  Image n;          // normalised and smoothed
  Image m;          // orientation and mask
  Image coherence;
  Image binary;     // the binarised print the extraction writes back
  Image skeleton;   // binary after thinning
};

const Inputs& Prepared() {
  // Static const, so it is built on the first call and read by every benchmark afterwards.
  static const Inputs in = [] {
    Inputs s;
    // Built before the print is read, so the context exists even when ok is false.
    BuildContext(s.c, 0, 256);
    const cv::Mat print = cv::imread(bench_data::SampleFolder() + "/DB1_B/101_1.tif", cv::IMREAD_GRAYSCALE);
    s.ok = !print.empty();
    const int width = 388, height = 374;
    Image img(width, height, 255);
    // Centres the print on a 388 x 374 white image, cropping from the middle when it is larger. A
    // 300 x 300 print would land at (44, 37).
    if (!print.empty())
      for (int y = 0; y < std::min(height, print.rows); ++y)
        for (int x = 0; x < std::min(width, print.cols); ++x)
          img.at((width - std::min(width, print.cols)) / 2 + x, (height - std::min(height, print.rows)) / 2 + y) =
              print.at<uint8_t>((print.rows - std::min(height, print.rows)) / 2 + y,
                                (print.cols - std::min(width, print.cols)) / 2 + x);
    s.w = img;
    Smooth3x3(s.w);
    s.n = NormaliseContrast(s.w, BoxMean(s.w, s.c.localMeanRadius), s.c.deviationRadius);
    Smooth3x3(s.n);
    s.m = Image(width, height, 0);
    PixelOrientation(s.n, s.c.pixelOrientationRadius, s.c.gradientEnergyLimit, s.m, &s.coherence);
    // No singular points are passed (nullptr, 0), so segmentation runs on the coherence image
    // alone.
    SegmentAndRate(s.coherence, nullptr, 0, s.c, s.m);
    s.binary = img;
    // Works on a copy of the context, so s.c keeps the write-back mode BuildContext set. With mode
    // 1, ExtractFeatures writes the binarised print back into s.binary; the feature set it fills
    // is discarded.
    EngineContext c = s.c;
    auto fs = std::make_unique<FeatureSet>();
    c.writeBackMode = 1;
    ExtractFeatures(width, height, s.binary.pixels.data(), 500, *fs, c);
    s.skeleton = s.binary;
    // The skeleton is thinned from the written-back binary image, ready for the minutiae stages.
    Thin(s.skeleton, s.c.thinningIterations);
    return s;
  }();
  return in;
}

void BM_StagePixelOrientation(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Image m = in.m, coherence;
  // Passes 12 and 70 directly instead of the context's values; range(0) selects whether the
  // coherence image is produced as well.
  for (auto _ : state) PixelOrientation(in.n, 12, 70, m, state.range(0) ? &coherence : nullptr);
}
BENCHMARK(BM_StagePixelOrientation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StageBlockOrientation(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  for (auto _ : state) {
    // Both the block field and its cleaning are timed, with a new field on each iteration.
    BlockField f = BlockOrientation(in.n, in.c.gradientEnergyLimit);
    CleanBlocks(f, in.c.coherenceLimit);
    benchmark::DoNotOptimize(f.orientation.data());
  }
}
BENCHMARK(BM_StageBlockOrientation)->Unit(benchmark::kMicrosecond);

void BM_StageFourDirectionField(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  // Runs on the smoothed working image, not on the normalised one.
  for (auto _ : state) benchmark::DoNotOptimize(FourDirectionField(in.w, 12).orientation.data());
}
BENCHMARK(BM_StageFourDirectionField)->Unit(benchmark::kMicrosecond);

void BM_StageNormaliseContrast(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  for (auto _ : state) {
    // The copy, both smoothings, the box mean and the normalisation are timed together.
    Image w = in.w;
    Smooth3x3(w);
    Image n = NormaliseContrast(w, BoxMean(w, in.c.localMeanRadius), in.c.deviationRadius);
    Smooth3x3(n);
    benchmark::DoNotOptimize(n.pixels.data());
  }
}
BENCHMARK(BM_StageNormaliseContrast)->Unit(benchmark::kMicrosecond);

void BM_StageSegmentAndRate(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Image m = in.m;
  for (auto _ : state) benchmark::DoNotOptimize(SegmentAndRate(in.coherence, nullptr, 0, in.c, m));
}
BENCHMARK(BM_StageSegmentAndRate)->Unit(benchmark::kMicrosecond);

void BM_StageThin(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Image n;
  for (auto _ : state) {
    // Thin works in place, so the binary image is restored on every iteration.
    n = in.binary;
    Thin(n, in.c.thinningIterations);
  }
}
BENCHMARK(BM_StageThin)->Unit(benchmark::kMicrosecond);

void BM_StageSkeletonAndMinutiae(benchmark::State& state) {
  const Inputs& in = Prepared();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Image n;
  // Allocated once with room for kMaxMinutiae; detection is capped at kMaxPackedMinutiae.
  auto found = std::make_unique<Minutia[]>(kMaxMinutiae);
  for (auto _ : state) {
    n = in.skeleton;
    // Gap bridging and junction repair change the skeleton before detection, so this order has to
    // stay the same as in the preparation.
    BridgeGaps(n, in.m, in.c);
    RepairJunctions(n, in.m, in.c);
    // Filtering reads only the first count entries that detection filled.
    const int count = DetectMinutiae(n, in.m, nullptr, in.c, found.get(), kMaxPackedMinutiae);
    benchmark::DoNotOptimize(FilterMinutiae(found.get(), count, in.m, in.c));
  }
}
BENCHMARK(BM_StageSkeletonAndMinutiae)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace clientengine
