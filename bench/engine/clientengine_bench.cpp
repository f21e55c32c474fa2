// The client engine's hot paths on the FVC2002 sample prints: extraction at
// three image sizes, verification, generalisation and the template codec.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>
#include <vector>

#include "clientengine/engine.h"
#include "feature_set.h"
#include "sample_data.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the path as SampleFolder()/db/finger_impression.tif; for ("DB1_B", 102, 1) it reads
// .../DB1_B/102_1.tif. cv::imread returns an empty Mat when the file is missing or unreadable, and
// callers test for that with empty().
cv::Mat LoadPrint(const char* db, int finger, int impression) {
  const std::string path = bench_data::SampleFolder() + "/" + db + "/" + std::to_string(finger) + "_" +
                           std::to_string(impression) + ".tif";
  return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

// True, with the benchmark ended in error, when the sample prints are missing.
bool SamplesMissing(benchmark::State& state) {
  // Only print 102_1 is probed here; the other prints the benchmarks load are not checked.
  if (!LoadPrint("DB1_B", 102, 1).empty()) return false;
  state.SkipWithError(bench_data::MissingSamples().c_str());
  return true;
}

// The print centred on a white image of the given size (cropped when larger).
cv::Mat Fit(const cv::Mat& src, int width, int height) {
  // Starts white (255) and copies the centred overlap. A 388 x 374 print fitted to 256 x 300 takes
  // the source rectangle at (66, 37) and places it at (0, 0); fitted to 640 x 480, the whole print
  // lands at (126, 53).
  cv::Mat out(height, width, CV_8UC1, cv::Scalar(255));
  const int w = std::min(width, src.cols), h = std::min(height, src.rows);
  src(cv::Rect((src.cols - w) / 2, (src.rows - h) / 2, w, h)).copyTo(out(cv::Rect((width - w) / 2, (height - h) / 2, w, h)));
  return out;
}

// Scopes the engine to one benchmark function: initialised on construction, finalised when the
// function returns.
struct Engine {
  Engine() { EngineInitialize(); }
  ~Engine() { EngineFinalize(); }
};

Bytes Extract(const cv::Mat& image) {
  // Extraction runs on a clone, so the caller's image is not written through the non-const data
  // pointer handed to EngineExtract.
  cv::Mat copy = image.clone();
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  EngineExtract(copy.cols, copy.rows, copy.data, 500, out.data(), &size, nullptr);
  // Trims the buffer to the size the engine reported; if size stays 0 the template comes back
  // empty.
  out.resize(size_t(size));
  return out;
}

// Reads a little-endian 16-bit count from bytes 5 and 6; t[5] = 0x2A and t[6] = 0 give 42.
// Templates shorter than 7 bytes give 0.
int MinutiaCount(const Bytes& t) { return t.size() >= 7 ? t[5] | t[6] << 8 : 0; }

void BM_Extract(benchmark::State& state) {
  Engine engine;
  const cv::Mat print = LoadPrint("DB1_B", 101, 1);
  // This benchmark probes its own print (101_1) instead of calling SamplesMissing.
  if (print.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  const cv::Mat image = Fit(print, int(state.range(0)), int(state.range(1)));
  cv::Mat work = image.clone();
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  for (auto _ : state) {
    // Each extraction gets the same untouched input; this copy is inside the timed loop.
    image.copyTo(work);
    benchmark::DoNotOptimize(EngineExtract(work.cols, work.rows, work.data, 500, out.data(), &size, nullptr));
  }
  state.counters["bytes"] = size;
  // Taken from the output of the last timed extraction.
  state.counters["minutiae"] = out[5] | out[6] << 8;
}
// Each Args pair is width and height for Fit, so the print is cropped or padded with white to that
// size.
BENCHMARK(BM_Extract)->Args({256, 300})->Args({388, 374})->Args({640, 480})->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  Engine engine;
  const Bytes a = Extract(LoadPrint("DB1_B", int(state.range(0)), 1));
  const Bytes b = Extract(LoadPrint("DB1_B", int(state.range(1)), 2));
  auto record = std::make_unique<EngineMatchResult>();
  for (auto _ : state) {
    // Set before every call, so each call makes the same request whatever the previous call left
    // in the record.
    record->size = ENGINE_MATCH_RESULT_PAIRS;
    benchmark::DoNotOptimize(
        EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), record.get(), nullptr));
  }
  state.counters["minutiaeA"] = MinutiaCount(a);
  state.counters["minutiaeB"] = MinutiaCount(b);
  state.counters["score"] = record->score;
}
// A genuine and an impostor pair.
BENCHMARK(BM_Verify)->Args({102, 102})->Args({102, 105})->Unit(benchmark::kMicrosecond);

void BM_Generalize(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  Engine engine;
  // Three impressions of finger 102, generalised together.
  const Bytes t[3] = {Extract(LoadPrint("DB1_B", 102, 1)), Extract(LoadPrint("DB1_B", 102, 2)),
                      Extract(LoadPrint("DB1_B", 102, 3))};
  const unsigned char* data[3] = {t[0].data(), t[1].data(), t[2].data()};
  const int lengths[3] = {int(t[0].size()), int(t[1].size()), int(t[2].size())};
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0, result = 0;
  for (auto _ : state) benchmark::DoNotOptimize(result = EngineGeneralizeSized(3, data, lengths, out.data(), &size, nullptr));
  state.counters["result"] = result;
}
BENCHMARK(BM_Generalize)->Unit(benchmark::kMicrosecond);

void BM_PackUnpack(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  Engine engine;
  const Bytes t = Extract(LoadPrint("DB1_B", 102, 1));
  auto set = std::make_unique<clientengine::FeatureSet>();
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  for (auto _ : state) {
    // A full round trip: decode the template into the feature set, then encode it back into a
    // buffer of ENGINE_TEMPLATE_CAPACITY bytes.
    benchmark::DoNotOptimize(clientengine::UnpackTemplate(t.data(), int(t.size()), *set));
    benchmark::DoNotOptimize(clientengine::PackTemplate(*set, out.data(), int(out.size())));
  }
  state.counters["bytes"] = double(t.size());
}
BENCHMARK(BM_PackUnpack);

}  // namespace
