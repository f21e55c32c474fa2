// The multi-sensor SDK engine on the FVC2002 sample prints: extraction at the
// prints' own size, MatchMinutiae of a genuine and an impostor pair, gallery
// matching against a four-impression stored template, the template reader, and
// stitching one AES2501 swipe into its 224 x 400 image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers.h"
#include "fptools/image.h"
#include "matcher.h"
#include "pipeline.h"
#include "pipeline_stages.h"
#include "sample_data.h"
#include "stitch.h"
#include "stored_template.h"

namespace {

// Loads one sample print as a 500 dpi greyscale image and drops the error text, so a missing or
// unreadable file shows up only as an empty image.
fptools::GreyImage Print(const char* db, const char* name) {
  std::string error;
  return fptools::LoadImage(bench_data::SampleFolder() + "/" + db + "/" + name + ".tif", 500, &error);
}

// True, with the benchmark ended in error, when a print these benchmarks use is missing.
bool SamplesMissing(benchmark::State& state) {
  // Every benchmark checks all seven prints that any of them loads, so a partial sample folder
  // skips them all rather than some.
  for (const char* name : {"DB1_B/101_1", "DB1_B/101_2", "DB1_B/101_3", "DB1_B/101_4", "DB1_B/101_5",
                           "DB1_B/102_1", "DB3_B/101_1"}) {
    const std::string path(name);
    // Each entry splits at a fixed place: "DB1_B/101_1" gives folder "DB1_B" from the first five
    // characters and name "101_1" from the sixth character on.
    if (Print(path.substr(0, 5).c_str(), path.substr(6).c_str()).Empty()) {
      state.SkipWithError(bench_data::MissingSamples().c_str());
      return true;
    }
  }
  return false;
}

// Extracts minutiae with default pipeline settings and returns the whole kMinutiaeBufferBytes
// buffer, count field included. The histogram and block counts are filled but not kept.
std::vector<uint8_t> Minutiae(const fptools::GreyImage& image) {
  std::vector<uint8_t> out(hollis::kMinutiaeBufferBytes);
  uint8_t descriptor[32] = {};
  const uint16_t geometry[3] = {uint16_t(image.width), uint16_t(image.height), 500};
  // The descriptor's first three 16-bit words hold width, height and 500 dpi in host byte order,
  // and the rest stay zero. For a DB1 print the words are 388, 374 and 500.
  std::memcpy(descriptor, geometry, sizeof geometry);
  uint8_t histogram[16];
  hollis::BlockCounts blocks;
  hollis::RunPipeline(descriptor, image.pixels.data(), out.data(), histogram, blocks, hollis::PipelineParams{});
  return out;
}

void BM_Extract(benchmark::State& state, const char* db) {
  if (SamplesMissing(state)) return;
  const fptools::GreyImage image = Print(db, "101_1");
  std::vector<uint8_t> out(hollis::kMinutiaeBufferBytes);
  // The descriptor is rebuilt inside the loop, so each timed call gets the same input that
  // Minutiae passes. The output buffer is reused across iterations.
  for (auto _ : state) {
    uint8_t descriptor[32] = {};
    const uint16_t geometry[3] = {uint16_t(image.width), uint16_t(image.height), 500};
    std::memcpy(descriptor, geometry, sizeof geometry);
    uint8_t histogram[16];
    hollis::BlockCounts blocks;
    benchmark::DoNotOptimize(
        hollis::RunPipeline(descriptor, image.pixels.data(), out.data(), histogram, blocks, hollis::PipelineParams{}));
  }
  // The label gives the measured size, for example "388 x 374" for DB1_B.
  state.SetLabel(std::to_string(image.width) + " x " + std::to_string(image.height));
}
BENCHMARK_CAPTURE(BM_Extract, db1_388x374, "DB1_B")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, db3_300x300, "DB3_B")->Unit(benchmark::kMillisecond);

// The sliding low and high grey levels of the enhancement passes (radius 11)
// over a print: the pipeline's widest local window.
void BM_LocalLevels(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  const fptools::GreyImage image = Print("DB1_B", "101_1");
  std::vector<uint8_t> low, high;
  for (auto _ : state) {
    // The benchmark argument, 5 or 11, is the window radius. The low and high buffers are reused
    // between iterations.
    hollis::LocalLevels(image.pixels, image.width, image.height, int(state.range(0)), 251, low, high);
    benchmark::DoNotOptimize(low.data());
  }
}
BENCHMARK(BM_LocalLevels)->Arg(5)->Arg(11)->Unit(benchmark::kMillisecond);

void BM_MatchMinutiae(benchmark::State& state, const char* other) {
  if (SamplesMissing(state)) return;
  const auto a = Minutiae(Print("DB1_B", "101_1"));
  const auto b = Minutiae(Print("DB1_B", other));
  int score = 0;
  // Only the last iteration's score is kept; it becomes the "score" counter.
  for (auto _ : state) benchmark::DoNotOptimize(score = hollis::MatchMinutiae(a.data(), b.data(), hollis::MatchParams{}));
  state.counters["score"] = score;
}
BENCHMARK_CAPTURE(BM_MatchMinutiae, genuine, "101_2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatchMinutiae, impostor, "102_1")->Unit(benchmark::kMicrosecond);

// A stored template of four impressions of 101, as an enrolment writes it.
std::vector<uint8_t> StoredTemplate() {
  // Each impression's minutiae buffer is recast as a TGM block: the count moves from its minutiae
  // offset, which is zeroed, to the TGM count offset. It is then wrapped as a simple EFS and cut
  // to the length EfsStripe reports.
  std::vector<std::vector<uint8_t>> efs;
  for (const char* name : {"101_1", "101_2", "101_3", "101_4"}) {
    const auto m = Minutiae(Print("DB1_B", name));
    alignas(8) uint8_t tgm[hollis::kTgmBytes] = {};
    std::memcpy(tgm, m.data(), hollis::kMinutiaeBufferBytes);
    std::memset(tgm + hollis::kMinutiaeCountOffset, 0, 4);
    std::memcpy(tgm + hollis::kTgmCountOffset, m.data() + hollis::kMinutiaeCountOffset, 2);
    hollis::ExFeatureSet set;
    set.Length = hollis::kEfsWriteLength;
    // The geometry is fixed at 374 lines by 388 columns, the size of the DB1_B prints, rather than
    // taken from each image.
    set.Line = 374;
    set.Column = 388;
    set.Resolution = 500;
    set.Tgm = tgm;
    std::vector<uint8_t> out(2048);
    char message[hollis::kMessageBytes];
    hollis::MakeSimpleEFS(&set, out.data(), out.size(), message);
    out.resize(size_t(hollis::EfsStripe(out.data(), 2048, message)));
    efs.push_back(out);
  }
  // These pointers stay valid because efs lives until the packing below has finished.
  const uint8_t* pointers[4] = {efs[0].data(), efs[1].data(), efs[2].data(), efs[3].data()};
  const int lengths[4] = {int(efs[0].size()), int(efs[1].size()), int(efs[2].size()), int(efs[3].size())};
  const uint8_t present[4] = {1, 1, 1, 1};
  const uint32_t stamps[4] = {1, 1, 1, 1};
  std::vector<uint8_t> stored(hollis::kStoredTemplateBytes);
  char message[hollis::kMessageBytes];
  // Finger data starts at byte 9, and PackPersonData then fills the bytes before it using the
  // length PackFingerData returned.
  const int finger = hollis::PackFingerData(stored.data() + 9, 4 * hollis::kEfsWriteLength - 11, 1, 2, 4, present,
                                            pointers, lengths, stamps, message);
  hollis::PackPersonData(stored.data(), finger);
  return stored;
}

void BM_DecodeStoredTemplate(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  const auto stored = StoredTemplate();
  hollis::DecodedTemplate decoded;
  char message[hollis::kMessageBytes];
  for (auto _ : state)
    benchmark::DoNotOptimize(hollis::DecodeStoredTemplate(stored.data(), uint32_t(stored.size()), decoded, message));
}
BENCHMARK(BM_DecodeStoredTemplate)->Unit(benchmark::kMicrosecond);

void BM_MatchGallery(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  const auto stored = StoredTemplate();
  const fptools::GreyImage probe = Print("DB1_B", "101_5");
  // Impression 101_5 is not among the four that are enrolled, so this is a genuine comparison
  // against unseen data.
  const hollis::ImageDescriptor descriptor = hollis::ImageDescriptor::Make(probe.width, probe.height, 500, 0);
  hollis::SensorDescriptor sensor;
  sensor.sensorClass = 1;
  sensor.count = hollis::kSensorValues;
  hollis::EngineParams extract;
  extract.f[0] = 6;
  extract.f[1] = 2;
  std::vector<uint8_t> package(hollis::kFeaturePackageBytes);
  hollis::PackageHolder holder{hollis::kFeaturePackage, package.data(), int32_t(package.size())};
  // Extraction runs once before the loop, so only MatchGallery is timed.
  hollis::ExtractFeatures(&descriptor, probe.pixels.data(), &sensor, &extract, &holder);
  const int32_t lengths[1] = {hollis::kStoredTemplateBytes};
  const hollis::GalleryDescriptor gallery{hollis::kStoredTemplateBytes, 1, lengths, stored.data()};
  std::vector<uint8_t> work(hollis::kEngineWorkAreaBytes);
  uint8_t decisions[1];
  int32_t scores[1], impressions[1];
  for (auto _ : state) {
    // Params are rebuilt in each iteration, so every call starts from the same settings.
    hollis::EngineParams params;
    params.f[0] = 2;
    params.f[2] = 6;
    hollis::MatchResults results{1, decisions, scores, impressions};
    benchmark::DoNotOptimize(hollis::MatchGallery(&holder, &gallery, &results, work.data(), &params));
  }
  state.counters["score"] = scores[0];
}
BENCHMARK(BM_MatchGallery)->Unit(benchmark::kMicrosecond);

// A swipe of 100 slices (16 x 192) moving down 3 rows each over a sample
// print, stitched and fitted into the sensor's image.
void BM_StitchSwipe(benchmark::State& state) {
  if (SamplesMissing(state)) return;
  const fptools::GreyImage print = Print("DB1_B", "101_1");
  // Slice i starts at row 40 + 3i and column 98 and spans 16 rows by 192 columns. The last slice,
  // i = 99, covers rows 337 to 352, which lies inside the print's 374 rows and 388 columns.
  constexpr int kSlices = 100, kStep = 3, kTop = 40, kLeft = 98;
  std::vector<uint8_t> slices;
  for (int i = 0; i < kSlices; ++i)
    for (int r = 0; r < 16; ++r) {
      const uint8_t* row = print.pixels.data() + size_t(kTop + i * kStep + r) * print.width + kLeft;
      slices.insert(slices.end(), row, row + 192);
    }
  std::vector<uint8_t> stitched(600000), image(224 * 400);
  hollis::Stitcher stitcher;
  int width = 0, height = 0, flip = 0;
  for (auto _ : state) {
    stitcher.StitchImage(slices.data(), kSlices, stitched.data(), int(stitched.size()), &width, &height, &flip);
    // The stitched width, height and flip flag from this iteration decide how the result is fitted
    // into the 224 x 400 image.
    hollis::FormatToFixSize(stitched.data(), width, height, image.data(), 224, 400, flip);
    benchmark::DoNotOptimize(image.data());
  }
  // Reports the stitched height before fitting, from the last iteration.
  state.counters["rows"] = height;
}
BENCHMARK(BM_StitchSwipe)->Unit(benchmark::kMillisecond);

}  // namespace
