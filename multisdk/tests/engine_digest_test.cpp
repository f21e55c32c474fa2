// Pins the output of the extraction pipeline on every FVC2002 sample print:
// the minutiae buffer, the quality histogram and the block counts must not
// change by a bit when the stages are reworked for speed. Each print runs in
// the default set-up and in one of the other set-ups (sensor modes 1 and 5,
// the 400 and 300 dpi working sizes), in turn, so that every branch of the
// stages sees real prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fptools/image.h"
#include "matcher.h"
#include "pipeline.h"
#include "sample_prints.h"

namespace hollis {
namespace {

struct Digest {
  const char* print;
  int setup;  // index into kSetups
  int count;
  unsigned long long minutiaeHash, qualityHash;
};

const Digest kDigests[] = {
#include "engine_digests.inc"
};

struct Setup {
  const char* name;
  PipelineParams params;
};

PipelineParams With(int mode, int sizeSelector) {
  PipelineParams p;
  p.mode = mode;
  p.sizeSelector = sizeSelector;
  return p;
}

// Set-up 0 runs on every print, then one of 1..4 in turn.
const Setup kSetups[] = {
    {"default", With(0, 0)}, {"mode 1", With(1, 0)}, {"mode 5", With(5, 0)},
    {"400 dpi", With(0, 1)}, {"300 dpi", With(0, 2)},
};
constexpr int kOtherSetups = int(std::size(kSetups)) - 1;

using fp_testing::Fnv1a;
using fp_testing::SamplePrintRoot;
using fp_testing::SamplePrints;

// The entries the table must hold: each print in set-up 0 and in its turn's.
std::vector<std::pair<std::string, int>> ExpectedEntries() {
  std::vector<std::pair<std::string, int>> entries;
  const std::vector<std::string> names = SamplePrints(false);
  for (size_t i = 0; i < names.size(); ++i) {
    entries.emplace_back(names[i], 0);
    entries.emplace_back(names[i], 1 + int(i % kOtherSetups));
  }
  return entries;
}

// Extracts the print `name` (cut to 512 x 512 at most) in set-up `setup`;
// false when the print cannot be read.
bool Extract(const std::string& name, int setup, Digest& digest) {
  std::string error;
  fptools::GreyImage image = fptools::LoadImage((SamplePrintRoot() / (name + ".tif")).string(), 500, &error);
  if (image.Empty()) return false;
  if (image.width > 512 || image.height > 512) image = fptools::FitToSize(image, 512, 512);
  uint8_t descriptor[32] = {};
  const uint16_t geometry[3] = {uint16_t(image.width), uint16_t(image.height), 500};
  std::memcpy(descriptor, geometry, sizeof geometry);
  std::vector<uint8_t> minutiae(kMinutiaeBufferBytes, 0);
  uint8_t histogram[16] = {};
  BlockCounts blocks;
  digest.count = RunPipeline(descriptor, image.pixels.data(), minutiae.data(), histogram, blocks, kSetups[setup].params);
  digest.minutiaeHash = Fnv1a(minutiae.data(), minutiae.size());
  const int32_t counts[3] = {blocks.total, blocks.foreground, blocks.good};
  digest.qualityHash = Fnv1a(counts, sizeof counts, Fnv1a(histogram, sizeof histogram));
  return true;
}

// The table is checked in parts, each a test of its own, so that they run side by side.
constexpr size_t kParts = 8;
fp_testing::TablePart PartOf(size_t part) { return fp_testing::PartOfTable(part, kParts, std::size(kDigests)); }

// The table holds every expected entry once, in order, and the parts together
// take every entry once. With FP_WRITE_ENGINE_DIGESTS set to a file name the
// digests are written there instead (to refresh the table after a deliberate
// change of output).
TEST(EngineDigests, TheTableHoldsEveryPrintAndSetupAndThePartsCoverIt) {
  const auto expected = ExpectedEntries();
  ASSERT_GT(expected.size(), 200u) << "sample prints missing";

  if (const char* file = std::getenv("FP_WRITE_ENGINE_DIGESTS")) {
    FILE* f = std::fopen(file, "w");
    ASSERT_NE(f, nullptr);
    for (const auto& [name, setup] : expected) {
      Digest d{};
      ASSERT_TRUE(Extract(name, setup, d)) << name;
      std::fprintf(f, "{\"%s\", %d, %d, 0x%016llxull, 0x%016llxull},\n", name.c_str(), setup, d.count, d.minutiaeHash,
                   d.qualityHash);
    }
    std::fclose(f);
    GTEST_SKIP() << "digests written to " << file;
  }

  std::vector<std::pair<std::string, int>> table;
  for (const Digest& d : kDigests) table.emplace_back(d.print, d.setup);
  EXPECT_EQ(table, expected);
  EXPECT_TRUE(fp_testing::PartsCoverTable(kParts, std::size(kDigests)));
}

class EngineDigestPart : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineDigestPart, EveryPrintGivesItsRecordedMinutiaeAndQualities) {
  if (std::getenv("FP_WRITE_ENGINE_DIGESTS")) GTEST_SKIP() << "the digests are being written";
  const fp_testing::TablePart part = PartOf(GetParam());
  for (size_t i = part.from; i < part.to; ++i) {
    const Digest& want = kDigests[i];
    SCOPED_TRACE(std::string(want.print) + ", " + kSetups[want.setup].name);
    Digest got{};
    ASSERT_TRUE(Extract(want.print, want.setup, got)) << "unreadable";
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.minutiaeHash, want.minutiaeHash);
    EXPECT_EQ(got.qualityHash, want.qualityHash);
  }
}

INSTANTIATE_TEST_SUITE_P(EngineDigests, EngineDigestPart, ::testing::Range<size_t>(0, kParts));

}  // namespace
}  // namespace hollis
