/*
 * Tests ExpandGreyToRgbRows. It writes a grey image into an area of `kImagePixelBytes` as
 * bottom-up rows of three equal bytes per pixel and returns each row's padding, or -1 when it
 * refuses.
 */
#include "serverlink/layouts.h"

#include <gtest/gtest.h>

#include <vector>

namespace serverlink {
namespace {

TEST(ExpandGreyToRgbRows, StridePaddingAndBottomUpRows) {
  struct Case {
    int width, height, padding, stride;
  } cases[] = {{256, 300, 0, 768}, {260, 300, 0, 780}, {257, 300, 1, 772}, {258, 2, 2, 776}, {1, 3, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<uint8_t> grey(static_cast<size_t>(c.width) * c.height);
    // Using i % 251 keeps pixel values from lining up with the row width, so a mixed-up row or
    // column would show.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i % 251);
    std::vector<uint8_t> area(kImagePixelBytes, 0xEE);
    ASSERT_EQ(ExpandGreyToRgbRows(area.data(), area.size(), grey.data(), c.width, c.height), c.padding);
    // The first grey row is the last row of the area; every pixel is g, g, g.
    for (int y = 0; y < c.height; ++y) {
      // Grey row y lands at area row height−1−y.
      const uint8_t* row = area.data() + static_cast<size_t>(c.height - 1 - y) * c.stride;
      for (int x = 0; x < c.width; ++x) {
        uint8_t g = grey[static_cast<size_t>(y) * c.width + x];
        ASSERT_EQ(row[3 * x], g);
        ASSERT_EQ(row[3 * x + 1], g);
        ASSERT_EQ(row[3 * x + 2], g);
      }
      // The area was filled with 0xEE, so an untouched padding byte proves padding is skipped, not
      // written.
      for (int p = 0; p < c.padding; ++p) EXPECT_EQ(row[3 * c.width + p], 0xEE);  // padding not written
    }
  }
}

TEST(ExpandGreyToRgbRows, AnImageThatDoesNotFitIsRefusedWithoutWriting) {
  std::vector<uint8_t> grey(600 * 300, 9);
  std::vector<uint8_t> area(kImagePixelBytes, 0xEE);
  // A width of 600 gives a stride of 1800, and 1800 × 300 is more than the area holds. `area[0]`
  // staying 0xEE shows nothing was written before the refusal.
  EXPECT_EQ(ExpandGreyToRgbRows(area.data(), area.size(), grey.data(), 600, 300), -1);  // 540,000 bytes
  EXPECT_EQ(area[0], 0xEE);
  EXPECT_EQ(ExpandGreyToRgbRows(area.data(), area.size(), grey.data(), 0, 300), -1);
  EXPECT_EQ(ExpandGreyToRgbRows(area.data(), area.size(), nullptr, 10, 10), -1);
}

}  // namespace
}  // namespace serverlink
