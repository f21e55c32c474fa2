// Pins the output of the extraction on every FVC2002 sample print: the digest
// of each template and of the binarised image written back must not change when
// the stages are reworked for speed. With FP_WRITE_TEMPLATE_DIGESTS set to a
// file name the digests are written there instead (to refresh the table after a
// deliberate change of output).
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clientengine/engine.h"

namespace {

struct Digest {
  const char* print;
  unsigned long long templateHash, imageHash;
  int size, result;
};

const Digest kDigests[] = {
#include "fvc_template_digests.inc"
};

unsigned long long Fnv1a(const uint8_t* p, size_t n) {
  unsigned long long h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TEST(FvcTemplateDigests, EveryPrintGivesItsRecordedTemplateAndImage) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(FP_SHARED_DATA) / "fvc2002";
  std::vector<std::string> names;
  for (const auto& db : fs::directory_iterator(root))
    for (const auto& f : fs::directory_iterator(db.path()))
      if (f.path().extension() == ".tif") names.push_back(db.path().filename().string() + "/" + f.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 100u) << "sample prints missing";

  ASSERT_GE(EngineInitialize(), 0);
  std::map<std::string, Digest> seen;
  for (const auto& name : names) {
    cv::Mat img = cv::imread((root / name).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(img.empty()) << name;
    std::vector<uint8_t> pixels(img.data, img.data + img.total()), out(ENGINE_TEMPLATE_CAPACITY);
    int size = 0;
    const int rc = EngineExtract(img.cols, img.rows, pixels.data(), 500, out.data(), &size, nullptr);
    seen[name] = Digest{nullptr, Fnv1a(out.data(), size_t(size)), Fnv1a(pixels.data(), pixels.size()), size, rc};
  }
  EngineFinalize();

  if (const char* file = std::getenv("FP_WRITE_TEMPLATE_DIGESTS")) {
    FILE* f = std::fopen(file, "w");
    ASSERT_NE(f, nullptr);
    for (const auto& [name, d] : seen)
      std::fprintf(f, "{\"%s\", 0x%016llxull, 0x%016llxull, %d, %d},\n", name.c_str(), d.templateHash, d.imageHash,
                   d.size, d.result);
    std::fclose(f);
    GTEST_SKIP() << "digests written to " << file;
  }

  ASSERT_EQ(seen.size(), std::size(kDigests));
  for (const Digest& want : kDigests) {
    SCOPED_TRACE(want.print);
    auto it = seen.find(want.print);
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->second.result, want.result);
    EXPECT_EQ(it->second.size, want.size);
    EXPECT_EQ(it->second.templateHash, want.templateHash);
    EXPECT_EQ(it->second.imageHash, want.imageHash);
  }
}

}  // namespace
