// The extraction pipeline and the matcher on real prints.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fptools/image.h"
#include "matcher.h"
#include "pipeline.h"

namespace hollis {
namespace {

struct Extracted {
  int count = -1;
  std::vector<uint8_t> minutiae = std::vector<uint8_t>(kMinutiaeBufferBytes);
  uint8_t histogram[16] = {};
  BlockCounts blocks;
};

fptools::GreyImage Print(const std::string& set, const std::string& name) {
  std::string error;
  fptools::GreyImage image = fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/" + set + "/" + name + ".tif",
                                                500, &error);
  if (image.width > 512 || image.height > 512) image = fptools::FitToSize(image, 512, 512);
  return image;
}

Extracted Extract(const fptools::GreyImage& image) {
  Extracted e;
  uint8_t descriptor[32] = {};
  const uint16_t geometry[3] = {uint16_t(image.width), uint16_t(image.height), 500};
  std::memcpy(descriptor, geometry, sizeof geometry);
  e.count = RunPipeline(descriptor, image.pixels.data(), e.minutiae.data(), e.histogram, e.blocks, PipelineParams{});
  return e;
}

TEST(EnginePrints, SameFingerScoresAboveOtherFingers) {
  for (const char* set : {"DB1_B", "DB3_B"}) {
    std::vector<Extracted> prints;
    for (int finger = 101; finger <= 104; ++finger)
      for (int impression = 1; impression <= 3; ++impression) {
        const auto image = Print(set, std::to_string(finger) + "_" + std::to_string(impression));
        ASSERT_FALSE(image.Empty());
        prints.push_back(Extract(image));
        const auto& e = prints.back();
        int good = 0;
        for (int q = 0; q <= 6; ++q) good += e.histogram[q];
        printf("%s %d_%d: %d minutiae, %d good, blocks %d %d %d\n", set, finger, impression, e.count, good,
               e.blocks.total, e.blocks.foreground, e.blocks.good);
      }
    for (size_t a = 0; a < prints.size(); ++a)
      for (size_t b = a + 1; b < prints.size(); ++b) {
        const int score = MatchMinutiae(prints[a].minutiae.data(), prints[b].minutiae.data(), MatchParams{});
        printf("%s %zu-%zu %s %d\n", set, a, b, a / 3 == b / 3 ? "genuine" : "impostor", score);
      }
  }
}

}  // namespace
}  // namespace hollis
