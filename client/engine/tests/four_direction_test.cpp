// The four-direction estimator and the alternative path of profile 100000.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "clientengine/engine.h"
#include "context.h"
#include "extraction.h"
#include "feature_set.h"
#include "four_direction.h"
#include "stages.h"

namespace clientengine {
namespace {

// Stripes of period 8 and the given amplitude, constant along direction (dx, dy).
Image Stripes(int size, int dx, int dy, double amplitude = 100) {
  Image img(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // t is the distance along (dy, -dx), which is perpendicular to (dx, dy), so the value is
      // constant along (dx, dy); for (1, 0), t = -y and every row is one shade, giving horizontal
      // stripes.
      const double t = (x * dy - y * dx) / std::hypot(double(dx), double(dy));
      // With amplitude 100 the values span 28 to 228, so the uint8_t conversion never wraps.
      img.at(x, y) = uint8_t(128 + amplitude * std::sin(2 * M_PI * t / 8.0));
    }
  return img;
}

EngineContext AlternativeContext() {
  EngineContext c;
  BuildContext(c, 100000, 256);
  return c;
}

TEST(FourDirection, OrientationFollowsTheRidgesAndMeasureIsLowOnClearFlow) {
  struct Case {
    const char* name;
    int dx, dy, orientation;
  };
  // The expected orientation steps by 30 for each 45-degree turn of the stripes, so 0, 30, 60 and
  // 90 cover the four directions.
  const Case cases[] = {{"horizontal", 1, 0, 0}, {"diagonal down", 1, 1, 30}, {"vertical", 0, 1, 60},
                        {"diagonal up", -1, 1, 90}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Image img = Stripes(64, k.dx, k.dy);
    const FourDirection f = FourDirectionField(img, 12, 19);
    // Pixel (32, 32), the middle of the 64 by 64 image, well clear of the borders.
    const size_t centre = 32 * 64 + 32;
    EXPECT_EQ(f.orientation[centre], k.orientation);
    EXPECT_LT(f.measure[centre], 60);

    const BlockField blocks = BlockFourDirection(img, 17);
    // Block (1, 1) of the 17-pixel blocks covers pixels 17 to 33, an interior block.
    EXPECT_EQ(blocks.orientation[1 * blocks.width + 1], k.orientation);
    EXPECT_LT(blocks.coherence[1 * blocks.width + 1], 60);
  }
}

TEST(FourDirection, FlatOrFaintImagesHaveNoOrientation) {
  const Image flat(48, 48, 128);
  // Amplitude 3 keeps every value between 125 and 131, too faint for the limit of 19.
  const Image faint = Stripes(48, 1, 0, 3);
  for (const Image* img : {&flat, &faint}) {
    const FourDirection f = FourDirectionField(*img, 12, 19);
    for (size_t i = 0; i < f.measure.size(); ++i) {
      ASSERT_EQ(f.orientation[i], -1);
      ASSERT_EQ(f.measure[i], 255);
    }
  }
  // Without a limit the faint stripes still give their orientation.
  EXPECT_EQ(FourDirectionField(faint, 12, 0).orientation[24 * 48 + 24], 0);
}

TEST(FourDirection, SegmentationAndQualityUseTheMeasure) {
  const EngineContext c = AlternativeContext();
  ASSERT_TRUE(c.alternativePath);
  Image measure(33, 33, 100), m(33, 33, 0);
  // A uniform measure of 100, below the 160 limit, rates 100 and keeps the centre as foreground; m
  // receives the mask.
  EXPECT_EQ(SegmentAndRate(measure, nullptr, 0, c, m), 100);
  EXPECT_FALSE(IsBackground(m.at(16, 16)));

  measure = Image(33, 33, 160);  // at the limit: no flow anywhere
  EXPECT_EQ(SegmentAndRate(measure, nullptr, 0, c, m), 255);
  for (uint8_t v : m.pixels) ASSERT_TRUE(IsBackground(v));
}

TEST(FourDirection, AlternativeExtractionRatesStripesAndRejectsFlatImages) {
  const EngineContext c = AlternativeContext();
  auto fs = std::make_unique<FeatureSet>();
  Image flat(128, 128, 128);
  // A flat image gives the low-quality warning and no minutiae.
  EXPECT_EQ(ExtractFeatures(128, 128, flat.pixels.data(), 500, *fs, c), ENGINE_W_LOWQUALITY);
  EXPECT_EQ(fs->minutiaCount, 0);

  EngineContext raw = c;
  // With rawQuality set, the call returns a rating instead of the 0 the default context gives for
  // the same stripes below.
  raw.rawQuality = 1;
  Image stripes = Stripes(128, 1, 0);
  const int quality = ExtractFeatures(128, 128, stripes.pixels.data(), 500, *fs, raw);
  EXPECT_LE(quality, 120);
  // The stripes are regenerated because extraction writes the binarised print back into the pixel
  // buffer.
  stripes = Stripes(128, 1, 0);
  EXPECT_EQ(ExtractFeatures(128, 128, stripes.pixels.data(), 500, *fs, c), 0);
}

}  // namespace
}  // namespace clientengine
