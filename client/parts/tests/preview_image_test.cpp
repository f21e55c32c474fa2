// Preview images: fills, the zoom in both directions, the image chain.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "clientparts/preview_image.h"

namespace clientparts {
namespace {

// Bgr holds one pixel's colour bytes in stored order: blue, green, red.
struct Bgr {
  uint8_t b, g, r;
};

// MakeImage adds a fourth byte of 0 to each pixel. colours must hold width × height entries, or
// Assign fails and the EXPECT reports it.
ImageBitmap MakeImage(int width, int height, const std::vector<Bgr>& colours) {
  std::vector<uint8_t> pixels;
  for (const Bgr& c : colours) pixels.insert(pixels.end(), {c.b, c.g, c.r, 0});
  ImageBitmap image;
  EXPECT_TRUE(image.Assign(width, height, pixels));
  return image;
}

ImageBitmap RandomImage(int width, int height, unsigned seed) {
  // A fixed seed makes each call give the same pixels. Every fourth byte is kept at 0.
  std::mt19937 random(seed);
  std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 4 == 3 ? 0 : static_cast<uint8_t>(random());
  ImageBitmap image;
  EXPECT_TRUE(image.Assign(width, height, pixels));
  return image;
}

// Apply copies the list into a vector for ApplyProcesses, which returns 1 on success and 0 on
// failure.
int Apply(ImageBitmap& image, std::initializer_list<const ImageProcess*> processes) {
  const std::vector<const ImageProcess*> list(processes);
  return image.ApplyProcesses(list);
}

TEST(PreviewImageTest, FactorOneCopiesUnchanged) {
  ImageBitmap image = RandomImage(37, 11, 1);
  const std::vector<uint8_t> before = image.Pixels();
  const ZoomProcess zoom(1.0);
  EXPECT_EQ(Apply(image, {&zoom}), 1);
  EXPECT_EQ(image.Width(), 37);
  EXPECT_EQ(image.Height(), 11);
  EXPECT_EQ(image.Pixels(), before);
  EXPECT_EQ(image.ApplyProcesses({}), 1);  // an empty list changes nothing
  EXPECT_EQ(image.Pixels(), before);
}

// Halving 256 x 300: the first box takes three source lines, every further one
// two, the last line stands alone; means are rounded down.
TEST(PreviewImageTest, HalvingAveragesBoxesRoundedDown) {
  ImageBitmap image = RandomImage(256, 300, 2);
  const std::vector<uint8_t> source = image.Pixels();
  const ZoomProcess zoom(0.5);
  ASSERT_EQ(Apply(image, {&zoom}), 1);
  ASSERT_EQ(image.Width(), 128);
  ASSERT_EQ(image.Height(), 150);
  // box gives the inclusive source range behind output k. k=0 covers 0..2, k=1 covers 3..4, and
  // the last range is clamped to one line, as the two checks below show.
  auto box = [](int k, int last) { return k == 0 ? std::pair{0, 2} : std::pair{2 * k + 1, std::min(2 * k + 2, last)}; };
  EXPECT_EQ(box(127, 255), (std::pair{255, 255}));
  EXPECT_EQ(box(149, 299), (std::pair{299, 299}));
  for (int j = 0; j < 150; ++j) {
    for (int i = 0; i < 128; ++i) {
      const auto [x0, x1] = box(i, 255);
      const auto [y0, y1] = box(j, 299);
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int y = y0; y <= y1; ++y)
          for (int x = x0; x <= x1; ++x) sum += source[(static_cast<std::size_t>(y) * 256 + x) * 4 + c];
        // Integer division rounds down, so a sum of 5 over two pixels gives 2.
        const int mean = sum / ((x1 - x0 + 1) * (y1 - y0 + 1));
        ASSERT_EQ(image.Pixels()[(static_cast<std::size_t>(j) * 128 + i) * 4 + c], mean)
            << "pixel " << i << "," << j << " channel " << c;
      }
    }
  }
}

TEST(PreviewImageTest, DoublingInterpolatesAndClampsTheNeighbour) {
  ImageBitmap image = MakeImage(2, 1, {{100, 20, 7}, {200, 60, 10}});
  const ZoomProcess zoom(2.0);
  EXPECT_TRUE(zoom.Enlarging());
  ASSERT_EQ(Apply(image, {&zoom}), 1);
  ASSERT_EQ(image.Width(), 4);
  ASSERT_EQ(image.Height(), 2);
  // The second output pixel lies a quarter of the way from the first source pixel to the second:
  // 100+(200-100)/4 = 125 and 20+40/4 = 30. Red gives 7+3/4, which rounds down to 7. Output
  // columns 2 and 3 both take the last source pixel, because the neighbour past the edge is
  // clamped. Both rows match, since the source has one row.
  const std::vector<uint8_t> expectedRow = {100, 20, 7, 0, 125, 30, 7, 0, 200, 60, 10, 0, 200, 60, 10, 0};
  const std::vector<uint8_t>& p = image.Pixels();
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 16), expectedRow);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()), expectedRow);
}

TEST(PreviewImageTest, ChainFeedsEachResultToTheNext) {
  ImageBitmap image = MakeImage(2, 1, {{100, 20, 7}, {200, 60, 10}});
  const ZoomProcess up(2.0), down(0.5);
  ASSERT_EQ(Apply(image, {&up, &down}), 1);
  ASSERT_EQ(image.Width(), 2);
  ASSERT_EQ(image.Height(), 1);
  // The 4 x 2 intermediate halves into boxes of columns 0-2 and 3; a shrink
  // leaves the fourth bytes of the (white) background.
  EXPECT_EQ(image.Pixels(), (std::vector<uint8_t>{141, 36, 8, 0xFF, 200, 60, 10, 0xFF}));
}

TEST(PreviewImageTest, BadChainsFailAndLeaveTheImage) {
  struct Case {
    const char* name;
    double factor;
  };
  // 1.0e6 gives an image too large to make, and 0.001 of 256 or 300 leaves less than one pixel.
  // Every case must return 0 and leave width and pixels as they were.
  const Case cases[] = {{"zero", 0.0},
                        {"negative", -2.0},
                        {"not a number", std::numeric_limits<double>::quiet_NaN()},
                        {"infinite", std::numeric_limits<double>::infinity()},
                        {"too large a result", 1.0e6},
                        {"nothing left", 0.001}};
  for (const Case& c : cases) {
    ImageBitmap image = RandomImage(256, 300, 3);
    const std::vector<uint8_t> before = image.Pixels();
    const ZoomProcess zoom(c.factor);
    EXPECT_EQ(Apply(image, {&zoom}), 0) << c.name;
    EXPECT_EQ(image.Width(), 256) << c.name;
    EXPECT_EQ(image.Pixels(), before) << c.name;
  }
  ImageBitmap empty;
  const ZoomProcess zoom(2.0);
  EXPECT_EQ(Apply(empty, {&zoom}), 0);
  // 2 × 2 pixels need 16 bytes, so 15 is refused.
  EXPECT_FALSE(empty.Assign(2, 2, std::vector<uint8_t>(15)));
  EXPECT_FALSE(empty.Assign(-1, 2, {}));
  std::vector<uint8_t> pixels(16, 0xA5);
  EXPECT_EQ(FillPixels(pixels.data(), -1, 2, kWhite), 0);
  EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0xA5));
  // Copying from an empty image fails.
  EXPECT_FALSE(empty.CopyFrom(ImageBitmap()));
}

TEST(PreviewImageTest, FillPixelsByColour) {
  struct Case {
    const char* name;
    Colour colour;
    std::vector<uint8_t> pixel;
  };
  // kWhite and all bits set fill every byte with 0xFF. Any other colour writes its three low bytes
  // in the order 0x12, 0x34, 0x56 and sets the fourth byte to 0.
  const Case cases[] = {{"white fills the fourth bytes too", kWhite, {0xFF, 0xFF, 0xFF, 0xFF}},
                        {"all bits set", 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
                        {"black", 0, {0, 0, 0, 0}},
                        {"a colour leaves the fourth bytes 0", 0x00123456, {0x12, 0x34, 0x56, 0}}};
  for (const Case& c : cases) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{64, 7}}) {
      // Every byte starts at 0xA5, so the check proves each one was overwritten.
      std::vector<uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0xA5);
      EXPECT_EQ(FillPixels(pixels.data(), w, h, c.colour), 1);
      for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], c.pixel[i % 4]) << c.name << " " << w;
    }
  }
  EXPECT_EQ(FillPixels(nullptr, 2, 2, 0), 0);
}

TEST(PreviewImageTest, ShrinkKeepsBackgroundWhereNoBoxFalls) {
  // 0.9 of 10 x 2 gives 9 x 1: the first box takes columns 0-1 of both rows,
  // the last output column gets no box of its own and keeps the background.
  ImageBitmap image(kWhite);
  std::vector<uint8_t> grey(20);
  // The grey values run 0, 10, … 190, with row 0 holding 0–90 and row 1 holding 100–190. The first
  // box averages 0, 10, 100 and 110: 220/4 = 55.
  for (int i = 0; i < 20; ++i) grey[i] = static_cast<uint8_t>(i * 10);
  ASSERT_TRUE(image.AssignGrey(grey.data(), 10, 2));
  const ZoomProcess zoom(0.9);
  ASSERT_EQ(Apply(image, {&zoom}), 1);
  ASSERT_EQ(image.Width(), 9);
  ASSERT_EQ(image.Height(), 1);
  const std::vector<uint8_t>& p = image.Pixels();
  // The fourth byte, 0xFF, comes from the white background given to the constructor.
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{55, 55, 55, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(PreviewImageTest, HeaderAndFactors) {
  BitmapInfoHeader32 header{};
  // An empty image yields 0. A filled one yields its height, 300.
  EXPECT_EQ(FillBitmapInfo32(ImageBitmap(), header), 0);
  const ImageBitmap image = RandomImage(256, 300, 4);
  EXPECT_EQ(FillBitmapInfo32(image, header), 300);
  EXPECT_EQ(header.size, 40u);
  EXPECT_EQ(header.width, 256);
  // The negative height marks rows stored top-down, as the BITMAPINFOHEADER layout defines.
  EXPECT_EQ(header.height, -300);
  EXPECT_EQ(header.bitCount, 32);
  EXPECT_EQ(header.sizeImage, 256u * 300u * 4u);
  EXPECT_DOUBLE_EQ(ScanPreviewFactor(256), (995.0 / 256 + 1) * 0.1);
  EXPECT_DOUBLE_EQ(DialogPreviewFactor(256), (550.0 / 256 + 1) * 0.1);
}

}  // namespace
}  // namespace clientparts
