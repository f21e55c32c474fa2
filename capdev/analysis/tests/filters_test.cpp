#include <gtest/gtest.h>

#include <vector>

#include "filters.h"
#include "params.h"
#include "test_support.h"

namespace capan {
namespace {


// Block orientation grid of an image, 14-pixel blocks.
Image Orient(Image& img) {
  const int bcols = img.cols / 14 + 1, brows = img.rows / 14 + 1;
  Image grid(bcols, brows, 0);
  std::vector<int32_t> sums(bcols * brows);
  std::vector<int32_t*> sumRows(brows);
  for (int i = 0; i < brows; ++i) sumRows[i] = &sums[i * bcols];
  imgBlockOrientation(img.rowsPtr(), img.cols, img.rows, 14, grid.rowsPtr(), bcols, brows, sumRows.data(), 30,
                      *algParams());
  return grid;
}

TEST(CapanFilters, DominantDirection) {
  struct Case {
    int64_t v0, v1, v2;
    double t;
  };
  const Case cases[] = {{5, 5, 5, -1}, {10, 2, 2, 0}, {2, 10, 10, 1.5}, {0, 5, 10, 1.75}, {10, 0, 5, 2.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v0 << "," << c.v1 << "," << c.v2);
    EXPECT_DOUBLE_EQ(imgDominantDirection(c.v0, c.v1, c.v2), c.t);
  }
}

TEST(CapanFilters, WindowGeometry) {
  int out[4];
  EXPECT_EQ(imgWindowGeometry(3, 5, 1, 99, out), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], 7);
}

TEST(CapanFilters, BoxSmoothSpreadsOnePixelOverFourByFour) {
  Image img(20, 20, 0);
  img.at(10, 10) = 255;
  std::vector<uint8_t> line(20);
  imgBoxSmooth4(img.rowsPtr(), 20, 20, line.data());
  for (int y = 5; y < 15; ++y)
    for (int x = 5; x < 15; ++x) {
      const bool inBlock = x >= 9 && x <= 12 && y >= 9 && y <= 12;
      EXPECT_EQ(img.at(x, y), inBlock ? 16 : 0) << x << "," << y;
    }
}

TEST(CapanFilters, UniformImageIsAllBackground) {
  algResetState();
  Image img(64, 64, 200);
  for (uint8_t code : Orient(img).px) EXPECT_EQ(code, kBackground);
}

TEST(CapanFilters, StripesGetOneOrientation) {
  algResetState();
  // Vertical stripes of period 8: grey changes fastest along x, code 0.
  Image img(70, 70, 0);
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 70; ++x) img.at(x, y) = (x / 4) % 2 ? 220 : 30;
  Image grid = Orient(img);
  EXPECT_EQ(grid.at(2, 2), 0);
  EXPECT_EQ(grid.at(grid.cols - 1, 2), kBackground);  // last grid column
}

// The last block of a row needs one pixel right of it; a width that is a
// multiple of 14 has none there, and that block stays background.
TEST(CapanFilters, LastBlockColumnNeedsAPixelRightOfIt) {
  algResetState();
  for (int width : {70, 76}) {
    Image img(width, 70, 0);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < width; ++x) img.at(x, y) = (x / 4) % 2 ? 220 : 30;
    Image grid = Orient(img);
    EXPECT_EQ(grid.at(4, 2), width == 70 ? kBackground : 0) << width;
  }
}

MinuCandidate Cand(int x, int y, int type, float angle, int dir = 0) {
  MinuCandidate c{};
  c.x = static_cast<uint16_t>(x);
  c.y = static_cast<uint16_t>(y);
  c.type = static_cast<int16_t>(type);
  c.angle = angle;
  c.dir = static_cast<uint16_t>(dir);
  return c;
}

TEST(CapanFilters, FacingEndingsOfABrokenRidgeAreDeleted) {
  algResetState();
  Image img(100, 100, 0);
  struct Case {
    const char* name;
    int dx;
    int deleted;
  };
  const Case cases[] = {{"5 pixels apart", 5, 2}, {"10 pixels apart", 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The later candidate's angle exceeds the earlier one's by pi.
    std::vector<MinuCandidate> list = {Cand(80, 90, 1, 1.0f), Cand(50 + c.dx, 51, 1, 3.14159f),
                                       Cand(50, 50, 1, 0.0f), Cand(10, 95, 1, 2.0f)};
    EXPECT_EQ(minuPostProcess(img.rowsPtr(), 100, 100, list.data(), 4, *algParams()), c.deleted);
    EXPECT_EQ(list[0].y, 50);  // sorted by (y, x)
    EXPECT_EQ(list[1].y, 51);
    EXPECT_EQ(list[2].x, 80);
  }
}

TEST(CapanFilters, LineCountAndFacing) {
  Image img(40, 40, 0);
  for (int x = 10; x <= 20; ++x) img.at(x, 10) = 255;
  EXPECT_EQ(minuLineCount(img.rowsPtr(), 10, 10, 20, 10), 0);
  img.at(15, 10) = 0;
  EXPECT_EQ(minuLineCount(img.rowsPtr(), 10, 10, 20, 10), 2);
  EXPECT_EQ(minuLineCount(img.rowsPtr(), 10, 12, 20, 12), 1);  // all background: the start counts
  const MinuCandidate a = Cand(10, 10, 2, 0, 2);
  EXPECT_EQ(minuFacing(a, Cand(15, 10, 2, 0, 3)), 0);  // directions too close
  EXPECT_EQ(minuFacing(a, Cand(15, 10, 2, 0, 6)), 1);  // ahead to the right
  EXPECT_EQ(minuFacing(a, Cand(5, 10, 2, 0, 6)), 0);   // behind
}

TEST(CapanFilters, SpurRayTest) {
  Image img(60, 60, 0);
  EXPECT_TRUE(minuRayFindsSpur(img.rowsPtr(), 60, 60, 30, 30, 2, 80));  // nothing around: a spur
  for (int x = 30; x < 50; ++x) img.at(x, 30) = 255;                      // a long ridge ahead
  EXPECT_FALSE(minuRayFindsSpur(img.rowsPtr(), 60, 60, 30, 30, 2, 80));
}

TEST(CapanFilters, BorderCheckDeletesCandidatesWithoutFlankingRidges) {
  algResetState();
  Image img(100, 100, 0);
  Image grid(8, 8, 0);
  // Outlines (2) on both sides of the probe line of a candidate pointing up at (50, 60).
  img.at(45, 52) = 2;
  img.at(56, 52) = 2;
  std::vector<MinuCandidate> list = {Cand(50, 60, 1, 0, 0), Cand(2, 2, 1, 0, 0), Cand(20, 60, 1, 0, 0)};
  EXPECT_EQ(minuBorderCheck(img.rowsPtr(), 100, 100, list.data(), 3, 4.0, 0, grid.rowsPtr(), 14, *algParams()), 2);
  EXPECT_EQ(list[0].type, 1);
  EXPECT_EQ(list[1].type, 0);  // probe point outside the image
  EXPECT_EQ(list[2].type, 0);  // only one side finds an outline
  grid.at(50 / 14, 56 / 14) = kBackground;  // the point ahead lies in background
  EXPECT_EQ(minuBorderCheck(img.rowsPtr(), 100, 100, list.data(), 1, 4.0, 0, grid.rowsPtr(), 14, *algParams()), 1);
}

// The search reaches L = trunc(8 x boundAdjust + 0.5) pixels to each side; with
// boundFlag every pixel tested and not an outline is painted 255. A negative L
// tests nothing, L = 0 only the probe point itself.
TEST(CapanFilters, BorderCheckSearchesAsFarAsItsLimit) {
  algResetState();
  struct Case {
    double boundAdjust;
    int type;            // the candidate after the check
    uint8_t probe, left;  // pixels (50, 52) and (46, 52) after it
  };
  for (const Case c : {Case{4.0, 1, 255, 255}, Case{0.0, 0, 255, 0}, Case{-1.0, 0, 0, 0}}) {
    SCOPED_TRACE(c.boundAdjust);
    Image img(100, 100, 0);
    Image grid(8, 8, 0);
    img.at(45, 52) = 2;
    img.at(56, 52) = 2;
    std::vector<MinuCandidate> list = {Cand(50, 60, 1, 0, 0)};
    minuBorderCheck(img.rowsPtr(), 100, 100, list.data(), 1, c.boundAdjust, 1, grid.rowsPtr(), 14, *algParams());
    EXPECT_EQ(list[0].type, c.type);
    EXPECT_EQ(img.at(50, 52), c.probe);
    EXPECT_EQ(img.at(46, 52), c.left);
  }
}

}  // namespace
}  // namespace capan
