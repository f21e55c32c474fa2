// Pins the output of the extraction on every FVC2002 sample print: the digest
// of each template and of the binarised image written back must not change when
// the stages are reworked for speed.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clientengine/engine.h"
#include "sample_prints.h"

namespace {

struct Digest {
  const char* print;
  unsigned long long templateHash, imageHash;
  int size, result;
};

const Digest kDigests[] = {
#include "fvc_template_digests.inc"
};

using fp_testing::Fnv1a;
using fp_testing::SamplePrintRoot;

// Extracts the print `name` as the capture client does and digests the
// template and the image written back; false when the print cannot be read.
bool Extract(const std::string& name, Digest& digest) {
  cv::Mat img = cv::imread((SamplePrintRoot() / name).string(), cv::IMREAD_GRAYSCALE);
  if (img.empty()) return false;
  std::vector<uint8_t> pixels(img.data, img.data + img.total()), out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  const int rc = EngineExtract(img.cols, img.rows, pixels.data(), 500, out.data(), &size, nullptr);
  digest = Digest{nullptr, Fnv1a(out.data(), size_t(size)), Fnv1a(pixels.data(), pixels.size()), size, rc};
  return true;
}

// The table is checked in parts, each a test of its own, so that they run side by side.
constexpr size_t kParts = 4;
fp_testing::TablePart PartOf(size_t part) { return fp_testing::PartOfTable(part, kParts, std::size(kDigests)); }

// Every sample print has one entry, and the parts together take every entry
// once. With FP_WRITE_TEMPLATE_DIGESTS set to a file name the digests of all
// prints are written there instead (to refresh the table after a deliberate
// change of output).
TEST(FvcTemplateDigests, TheTableHoldsEverySamplePrintAndThePartsCoverIt) {
  const std::vector<std::string> names = fp_testing::SamplePrints(true);
  ASSERT_GT(names.size(), 100u) << "sample prints missing";

  if (const char* file = std::getenv("FP_WRITE_TEMPLATE_DIGESTS")) {
    ASSERT_GE(EngineInitialize(), 0);
    FILE* f = std::fopen(file, "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& name : names) {
      Digest d;
      ASSERT_TRUE(Extract(name, d)) << name;
      std::fprintf(f, "{\"%s\", 0x%016llxull, 0x%016llxull, %d, %d},\n", name.c_str(), d.templateHash, d.imageHash,
                   d.size, d.result);
    }
    std::fclose(f);
    EngineFinalize();
    GTEST_SKIP() << "digests written to " << file;
  }

  std::vector<std::string> table;
  for (const Digest& d : kDigests) table.push_back(d.print);
  EXPECT_EQ(table, names);
  EXPECT_TRUE(fp_testing::PartsCoverTable(kParts, std::size(kDigests)));
}

class FvcTemplateDigestPart : public ::testing::TestWithParam<size_t> {};

TEST_P(FvcTemplateDigestPart, EveryPrintGivesItsRecordedTemplateAndImage) {
  if (std::getenv("FP_WRITE_TEMPLATE_DIGESTS")) GTEST_SKIP() << "the digests are being written";
  ASSERT_GE(EngineInitialize(), 0);
  const fp_testing::TablePart part = PartOf(GetParam());
  for (size_t i = part.from; i < part.to; ++i) {
    const Digest& want = kDigests[i];
    SCOPED_TRACE(want.print);
    Digest got;
    ASSERT_TRUE(Extract(want.print, got)) << "unreadable";
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.templateHash, want.templateHash);
    EXPECT_EQ(got.imageHash, want.imageHash);
  }
  EngineFinalize();
}

INSTANTIATE_TEST_SUITE_P(FvcTemplateDigests, FvcTemplateDigestPart, ::testing::Range<size_t>(0, kParts));

}  // namespace
