// The enhancement path's stages on a sample print, each in its faster form and
// in the plain form the tests hold it to.
#include <benchmark/benchmark.h>

#include <cstring>

#include "enhance/enhance.h"
#include "ext/parameters.h"
#include "ext/preprocess.h"
#include "ext/ridge_filters.h"
#include "ext/thinning.h"
#include "fvc_images.h"
#include "sample_data.h"

namespace {

using ridge::ext::BlockMap;
using ridge::ext::Plane;

// A print's working crop with its block directions, periods and ridge image.
struct Inputs {
  Plane image, ridges;
  BlockMap codes, periods;
  bool ok = false;
  // The struct loads print 101_1 from DB1_B. If loading fails, it returns with ok still false, and
  // every benchmark then skips.
  Inputs() {
    SensorImage print;
    if (!ridge::testing::LoadSensorImage(ridge::testing::FvcFolder() + "/DB1_B/101_1.tif", print)) return;
    // Copies kPixels bytes starting kCropTop rows into the sensor image, which is the working
    // crop.
    std::memcpy(image.data(), print.pixels + ridge::ext::kCropTop * ridge::ext::kW, ridge::ext::kPixels);
    BlockMap estimated;
    // The order of steps matters: raw directions are estimated first, then smoothed into codes,
    // and the period estimate reads those smoothed codes.
    ridge::enhance::EstimateBlockDirections(image, estimated);
    ridge::enhance::SmoothDirectionMap(estimated, codes);
    ridge::enhance::EstimateRidgePeriods(image, periods, codes);
    // Preprocessing is given a copy, so image itself is never passed to it.
    Plane grey = image;
    ridge::ext::Preprocessed pre;
    // ok takes the preprocessing result, so a print that loaded but failed preprocessing also
    // makes the benchmarks skip.
    ok = ridge::ext::PreprocessEnhanced(grey, 24, false, pre);
    ridges = pre.ridges;
  }
};

// The inputs are built once on first use and shared by every benchmark below, so the loading and
// estimation time is never measured.
const Inputs& Input() {
  static const Inputs inputs;
  return inputs;
}

// Arg 0: the faster form, 1: the plain form.
void BM_DirectionalFilter(benchmark::State& state) {
  const Inputs& in = Input();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Plane out;
  // The filter gets a non-const copy of the periods. The copy is made once, outside the loop, so
  // any change the filter makes carries over into later iterations.
  BlockMap periods = in.periods;
  for (auto _ : state) {
    if (state.range(0)) ridge::enhance::FilterByRidgeDirectionByPixel(in.image, out, in.codes, periods);
    else ridge::enhance::FilterByRidgeDirection(in.image, out, in.codes, periods);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DirectionalFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BlockDirections(benchmark::State& state) {
  const Inputs& in = Input();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  BlockMap codes;
  for (auto _ : state) {
    if (state.range(0)) ridge::enhance::EstimateBlockDirectionsPlain(in.image, codes);
    else ridge::enhance::EstimateBlockDirections(in.image, codes);
    benchmark::DoNotOptimize(codes.v.data());
  }
}
BENCHMARK(BM_BlockDirections)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BoxFilter(benchmark::State& state) {
  const Inputs& in = Input();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  // The copy is filtered in place and never reset, so each iteration smooths the result of the one
  // before.
  Plane work = in.image;
  for (auto _ : state) {
    if (state.range(0)) ridge::enhance::BoxFilterPlain(work.data(), ridge::ext::kW, ridge::ext::kH, 1);
    else ridge::enhance::BoxFilter(work.data(), ridge::ext::kW, ridge::ext::kH, 1);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_BoxFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SmoothAndBinarise(benchmark::State& state) {
  const Inputs& in = Input();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  Plane smoothed, binary;
  for (auto _ : state) {
    // The codes are copied again in each iteration, so every pass starts from the same directions;
    // the cost of the copy is included in the timing.
    BlockMap codes = in.codes;
    if (state.range(0)) {
      ridge::ext::SmoothAlongRidgesPlain(in.image, smoothed, codes);
      ridge::ext::BinarizeByDirectionPlain(smoothed, binary, codes);
    } else {
      ridge::ext::SmoothAlongRidges(in.image, smoothed, codes);
      ridge::ext::BinarizeByDirection(smoothed, binary, codes);
    }
    benchmark::DoNotOptimize(binary.data());
  }
}
BENCHMARK(BM_SmoothAndBinarise)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Thin(benchmark::State& state) {
  const Inputs& in = Input();
  if (!in.ok) return state.SkipWithError(bench_data::MissingSamples().c_str());
  for (auto _ : state) {
    // Thinning gets the plane itself, so a new copy of the ridge image is taken each iteration.
    // Every pass therefore starts unthinned, and the copy is timed as well.
    Plane work = in.ridges;
    benchmark::DoNotOptimize(state.range(0) ? ridge::ext::ThinPlain(work) : ridge::ext::Thin(work));
  }
}
BENCHMARK(BM_Thin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
