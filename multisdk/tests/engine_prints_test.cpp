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

// count stays -1 until the pipeline has run, and the minutiae buffer is sized for the full layout
// the matcher reads.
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
  // Prints larger than 512 pixels are shrunk, because the pipeline refuses a width of 513.
  if (image.width > 512 || image.height > 512) image = fptools::FitToSize(image, 512, 512);
  return image;
}

Extracted Extract(const fptools::GreyImage& image) {
  Extracted e;
  // Only the first three 16-bit fields of the descriptor are set (width, height and resolution);
  // the rest are zero.
  uint8_t descriptor[32] = {};
  const uint16_t geometry[3] = {uint16_t(image.width), uint16_t(image.height), 500};
  std::memcpy(descriptor, geometry, sizeof geometry);
  e.count = RunPipeline(descriptor, image.pixels.data(), e.minutiae.data(), e.histogram, e.blocks, PipelineParams{});
  return e;
}

TEST(EnginePrints, SameFingerScoresAboveOtherFingers) {
  std::vector<Extracted> prints;
  // Prints are pushed finger by finger, three impressions each, so index / 3 identifies the
  // finger.
  for (int finger = 101; finger <= 102; ++finger)
    for (int impression = 1; impression <= 3; ++impression) {
      const auto image = Print("DB1_B", std::to_string(finger) + "_" + std::to_string(impression));
      ASSERT_FALSE(image.Empty());
      prints.push_back(Extract(image));
      EXPECT_GE(prints.back().count, 14) << finger << "_" << impression;
    }
  int genuineHigh = 0, genuine = 0, impostorHigh = 0;
  // 6 prints give 15 pairs: 6 of the same finger and 9 of different fingers.
  for (size_t a = 0; a < prints.size(); ++a)
    for (size_t b = a + 1; b < prints.size(); ++b) {
      const int score = MatchMinutiae(prints[a].minutiae.data(), prints[b].minutiae.data(), MatchParams{});
      if (a / 3 == b / 3) {
        ++genuine;
        genuineHigh += score >= 1200;
      } else {
        impostorHigh += score >= 1200;
      }
    }
  // At least three quarters of the 6 genuine pairs must score 1200 or more, which means 5 of them,
  // since 4 × 4 = 16 is less than 18.
  EXPECT_GE(genuineHigh * 4, genuine * 3) << genuineHigh << " of " << genuine;
  // None of the 9 pairs from different fingers may reach 1200.
  EXPECT_EQ(impostorHigh, 0);
}

// The matcher looks for a neighbour in the probe's grid of 16-pixel cells,
// and every neighbour it can find lies within one cell of its prediction; a
// prediction a little above or left of the grid is looked up in cell 0, where
// truncating division puts it. Moving the probe by a whole cell therefore
// keeps every score, also where predictions fall above or left of the grid.
TEST(EnginePrints, MovingTheProbeByACellKeepsEveryScore) {
  std::vector<Extracted> prints;
  for (int finger : {103, 105})
    for (int impression = 1; impression <= 8; ++impression) {
      const auto image = Print("DB1_B", std::to_string(finger) + "_" + std::to_string(impression));
      ASSERT_FALSE(image.Empty());
      prints.push_back(Extract(image));
    }
  for (size_t a = 0; a < prints.size(); ++a) {
    std::vector<uint8_t> moved = prints[a].minutiae;
    // Records run from 1 to count, and both row and column are moved by 16, one whole grid cell.
    for (int i = 1; i <= prints[a].count; ++i) {
      int16_t at[2];
      std::memcpy(at, moved.data() + 8 * i, sizeof at);
      at[0] = int16_t(at[0] + 16);
      at[1] = int16_t(at[1] + 16);
      std::memcpy(moved.data() + 8 * i, at, sizeof at);
    }
    for (size_t b = 0; b < prints.size(); ++b) {
      // A probe is only compared with the other prints, never with itself.
      if (a == b) continue;
      EXPECT_EQ(MatchMinutiae(moved.data(), prints[b].minutiae.data(), MatchParams{}),
                MatchMinutiae(prints[a].minutiae.data(), prints[b].minutiae.data(), MatchParams{}))
          << "probe " << a << ", reference " << b;
    }
  }
}

TEST(EnginePrints, AcceptanceAndBlankImages) {
  struct Case {
    const char* name;
    int width, height, resolution, expected;  // -1 refused, 0 no minutiae
  };
  const Case cases[] = {{"uniform grey", 256, 300, 500, 0}, {"resolution 0 is 500", 256, 300, 0, 0},
                        {"resolution 199", 256, 300, 199, -1}, {"resolution 501", 256, 300, 501, -1},
                        {"width 49", 49, 300, 500, -1}, {"width 513", 513, 300, 500, -1}};
  for (const Case& c : cases) {
    // Every image is a uniform mid grey, so an accepted size can only give 0 minutiae.
    std::vector<uint8_t> pixels(size_t(c.width) * c.height, 128);
    uint8_t descriptor[32] = {};
    const uint16_t geometry[3] = {uint16_t(c.width), uint16_t(c.height), uint16_t(c.resolution)};
    std::memcpy(descriptor, geometry, sizeof geometry);
    Extracted e;
    e.count = RunPipeline(descriptor, pixels.data(), e.minutiae.data(), e.histogram, e.blocks, PipelineParams{});
    EXPECT_EQ(e.count, c.expected) << c.name;
    // An accepted blank image has no foreground or good blocks, yet its total still counts every
    // block of a 256 × 300 image.
    if (c.expected == 0) {
      EXPECT_EQ(e.blocks.foreground, 0) << c.name;
      EXPECT_EQ(e.blocks.good, 0) << c.name;
      EXPECT_EQ(e.blocks.total, 21 * 25) << c.name;
    }
  }
}

}  // namespace
}  // namespace hollis
