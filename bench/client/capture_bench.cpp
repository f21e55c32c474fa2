// From a capture to its verdict: extraction with the client engine, the
// quality rule and, for enrolment, the generalisation of three captures that
// picks the reference capture. Images: the swipe family's 256 x 300 capture,
// a 260 x 300 image of the SecuGen family's size, both cut from FVC2002 DB3
// prints, and the whole 300 x 300 print as the scanner manager's simulated
// scanners deliver it.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "capture_processing.h"
#include "sample_data.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The middle `width` columns of impression `impression` of finger `finger`;
// no pixels when the print is missing.
Image Cut(int finger, int impression, int width) {
  const std::string path = bench_data::SampleFolder() + "/DB3_B/" + std::to_string(finger) + "_" +
                           std::to_string(impression) + ".tif";
  const cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (img.empty() || img.cols < width || img.rows < 300) return {};
  Image out{width, 300, std::vector<uint8_t>(static_cast<size_t>(width) * 300, 255)};
  const int left = (img.cols - width) / 2;
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < width; ++c) out.pixels[r * width + c] = img.at<uint8_t>(r, left + c);
  return out;
}

palvex::CaptureProcessor& Processor() {
  static palvex::CaptureProcessor processor;
  return processor;
}

// state.range(0): the image width (256 swipe family, 260 SecuGen, 300 scanner manager).
void BM_CaptureToVerdict(benchmark::State& state) {
  const Image image = Cut(101, 1, static_cast<int>(state.range(0)));
  if (image.pixels.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  int minutiae = 0;
  for (auto _ : state) {
    const palvex::CaptureVerdict v = Processor().Judge(image.width, image.height, image.pixels.data(), 500);
    minutiae = v.minutiae;
    benchmark::DoNotOptimize(v.templateBytes.data());
  }
  state.counters["minutiae"] = minutiae;
}
BENCHMARK(BM_CaptureToVerdict)->Arg(256)->Arg(260)->Arg(300)->Unit(benchmark::kMillisecond);

// Three good captures of one finger generalised into the enrolment template.
void BM_EnrolmentOfThreeCaptures(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<palvex::CaptureVerdict> verdicts;
  for (int i = 1; i <= 3; ++i) {
    const Image image = Cut(102, i, width);
    if (image.pixels.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
    verdicts.push_back(Processor().Judge(image.width, image.height, image.pixels.data(), 500));
  }
  int reference = -1;
  for (auto _ : state) {
    palvex::EnrolmentCaptures enrolment;
    for (const auto& v : verdicts) enrolment.Add(Processor(), v);
    reference = enrolment.Reference();
    benchmark::DoNotOptimize(enrolment.Result().data());
  }
  state.counters["reference"] = reference;
}
BENCHMARK(BM_EnrolmentOfThreeCaptures)->Arg(256)->Arg(260)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
