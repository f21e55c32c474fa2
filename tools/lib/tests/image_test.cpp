#include <gtest/gtest.h>

#include "fptools/image.h"

namespace fptools {
namespace {

GreyImage Ramp(int width, int height) {
  GreyImage image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.pixels.push_back(static_cast<uint8_t>((x + 10 * y) % 200));
  return image;
}

struct FitCase {
  const char* name;
  int srcW, srcH, dstW, dstH;
};

const FitCase kFitCases[] = {
    {"crop both", 388, 374, 256, 300},
    {"pad both", 200, 200, 256, 300},
    {"crop width pad height", 300, 250, 256, 300},
    {"same size", 256, 300, 256, 300},
    {"odd difference", 257, 301, 256, 300},
};

TEST(FitToSize, KeepsTheCentreAndPadsWithWhite) {
  for (const auto& c : kFitCases) {
    SCOPED_TRACE(c.name);
    const GreyImage src = Ramp(c.srcW, c.srcH);
    const GreyImage out = FitToSize(src, c.dstW, c.dstH);
    ASSERT_EQ(out.width, c.dstW);
    ASSERT_EQ(out.height, c.dstH);
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(c.dstW) * c.dstH);
    const int dx = (c.dstW - c.srcW) / 2, dy = (c.dstH - c.srcH) / 2;
    for (int y = 0; y < c.dstH; ++y)
      for (int x = 0; x < c.dstW; ++x) {
        const int sx = x - dx, sy = y - dy;
        const bool inside = sx >= 0 && sy >= 0 && sx < c.srcW && sy < c.srcH;
        const uint8_t expected = inside ? src.pixels[sy * c.srcW + sx] : 255;
        ASSERT_EQ(out.pixels[y * c.dstW + x], expected) << "at " << x << "," << y;
      }
  }
}

TEST(Resample, ScalesBySizeRatio) {
  GreyImage src = Ramp(400, 300);
  src.dpi = 1000;
  const GreyImage out = Resample(src, 500);
  EXPECT_EQ(out.width, 200);
  EXPECT_EQ(out.height, 150);
  EXPECT_EQ(out.dpi, 500);
  EXPECT_EQ(Resample(src, 1000).pixels, src.pixels);
}

TEST(LoadImage, ReadsTheSamplePrintsAndRefusesOtherFiles) {
  std::string error;
  const GreyImage print = LoadImage(FP_SHARED_DATA "/fvc2002/DB1_B/101_1.tif", 500, &error);
  ASSERT_FALSE(print.Empty()) << error;
  EXPECT_EQ(print.width, 388);
  EXPECT_EQ(print.height, 374);
  EXPECT_TRUE(LoadImage(FP_SHARED_DATA "/iso-foreign/101_1.iso", 500, &error).Empty());
  EXPECT_EQ(error, FP_SHARED_DATA "/iso-foreign/101_1.iso: not a readable image");
  EXPECT_TRUE(LoadImage("/nonexistent/file.png", 500, &error).Empty());
  EXPECT_EQ(error, "/nonexistent/file.png: no such file");
}

}  // namespace
}  // namespace fptools
