// The enhancement path's stages and the three FILTER settings on a real print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "enhance/enhance.h"
#include "ext/extractor.h"
#include "ext/parameters.h"
#include "fvc_images.h"

namespace ridge::enhance {
namespace {

using ext::kBackground;
using ext::kForeground;
using ext::kHole;

// For each period from 6 to 12 the row sum must equal its listed value, and the coefficient at
// offset s must equal the one at -s for s up to 10, so each row of the kernel is symmetric about
// its centre.
TEST(DirectionalFilter, CoefficientRowsAndSums) {
  const int sums[] = {254, 302, 346, 388, 390, 340, 248};
  for (int period = 6; period <= 12; ++period) {
    SCOPED_TRACE(period);
    EXPECT_EQ(FilterRowSum(period), sums[period - 6]);
    for (int s = 1; s <= 10; ++s) EXPECT_EQ(FilterCoefficient(period, s), FilterCoefficient(period, -s));
  }
  // The period-6 row is checked entry by entry from the centre (offset 0) out to offset 10.
  const int row6[] = {1000, 458, -353, -458, -125, 57, 44, 7, -2, -1, 0};
  for (int s = 0; s <= 10; ++s) EXPECT_EQ(FilterCoefficient(6, s), row6[s]) << s;
}

// The periods map is taken by reference and written back clamped into 6..12: 5 becomes 6, 13
// becomes 12, and 9 is left as it is. Every block is background, so only the period map is
// inspected here.
TEST(DirectionalFilter, PeriodsAreClampedToSixToTwelve) {
  Plane src, dst;
  BlockMap codes, periods;
  for (auto& v : codes.v) v = kBackground;
  periods.at(5, 5) = 5;
  periods.at(6, 5) = 13;
  periods.at(7, 5) = 9;
  FilterByRidgeDirection(src, dst, codes, periods);
  EXPECT_EQ(periods.at(5, 5), 6);
  EXPECT_EQ(periods.at(6, 5), 12);
  EXPECT_EQ(periods.at(7, 5), 9);
}

// The sector boundary lies between 11.24 and 11.25 degrees. 179 degrees gives the same code as 0,
// and -45 the same as 135, so angles are taken modulo 180. The codes do not rise with the angle:
// 22.5 degrees gives 5 and 45 degrees gives 1.
TEST(Sectors, AnglesToFilterOrderCodes) {
  struct Case {
    double degrees;
    int code;
  };
  const Case cases[] = {{0, 0},      {11.24, 0},  {11.25, 5}, {22.5, 5},  {45, 1},   {67.5, 4},
                        {90, 2},     {112.5, 7},  {135, 3},   {157.5, 6}, {179, 0},  {-45, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    EXPECT_EQ(SectorCode(c.degrees), c.code);
  }
}

// RaiseSpectrum must return 0 in both cases. The image turns entirely white only when every
// window's variance is at most 150. Just above that limit, at least one pixel is not 255.
TEST(RaiseSpectrum, WindowsOfVarianceUpToTheLimitContributeWhite) {
  // Columns repeat every four pixels, so every 32 x 32 window has the same
  // variance: 150 exactly for 120, 90, 100, 90; 165.5 for 121, 89, 100, 90.
  struct Case {
    const char* name;
    uint8_t columns[4];
    bool allWhite;
  };
  for (const Case& c : {Case{"variance 150", {120, 90, 100, 90}, true},
                        Case{"variance above 150", {121, 89, 100, 90}, false}}) {
    SCOPED_TRACE(c.name);
    Plane image;
    for (int y = 0; y < ext::kH; ++y)
      for (int x = 0; x < ext::kW; ++x) image.at(x, y) = c.columns[x % 4];
    EXPECT_EQ(RaiseSpectrum(image), 0);
    const bool allWhite = std::all_of(image.px.begin(), image.px.end(), [](uint8_t v) { return v == 255; });
    EXPECT_EQ(allWhite, c.allWhite);
  }
}

// A uniform image of 120 becomes all 0. Alternating 40 and 230 is returned unchanged, so a range
// that is already wide is left alone. Alternating 100 and 150 is stretched so that 100 maps to 0
// and 150 to 255.
TEST(StretchContrast, UniformImageGoesBlackWideRangeStays) {
  Plane uniform;
  std::fill(uniform.px.begin(), uniform.px.end(), 120);
  StretchContrast(uniform);
  EXPECT_TRUE(std::all_of(uniform.px.begin(), uniform.px.end(), [](uint8_t v) { return v == 0; }));

  Plane wide;
  for (size_t i = 0; i < wide.px.size(); ++i) wide.px[i] = (i % 2) ? 230 : 40;
  const Plane before = wide;
  StretchContrast(wide);
  EXPECT_EQ(wide.px, before.px);

  Plane narrow;
  for (size_t i = 0; i < narrow.px.size(); ++i) narrow.px[i] = (i % 2) ? 150 : 100;
  StretchContrast(narrow);
  EXPECT_EQ(narrow.px[0], 0);
  EXPECT_EQ(narrow.px[1], 255);
}

// Only row 7 has foreground, at cells 3 and 9. Cells 4 to 8 between them become holes, cells
// outside that span stay background, and row 8, which has no foreground, is left untouched. Gaps
// are therefore filled row by row.
TEST(Mask, GapsBetweenTheFirstAndLastForegroundCells) {
  BlockMap mask;
  for (auto& v : mask.v) v = kBackground;
  mask.at(3, 7) = mask.at(9, 7) = kForeground;
  MarkGaps(mask);
  for (int bx = 0; bx < ext::kBW; ++bx) {
    SCOPED_TRACE(bx);
    EXPECT_EQ(mask.at(bx, 7), bx >= 4 && bx <= 8 ? kHole : (bx == 3 || bx == 9 ? kForeground : kBackground));
    EXPECT_EQ(mask.at(bx, 8), kBackground);
  }
}

TEST(Mask, ErosionAndDilationTreatTheRingAsBackground) {
  BlockMap mask;
  for (auto& v : mask.v) v = kForeground;
  for (int bx = 0; bx < ext::kBW; ++bx) mask.at(bx, 0) = mask.at(bx, ext::kBH - 1) = kBackground;
  for (int by = 0; by < ext::kBH; ++by) mask.at(0, by) = mask.at(ext::kBW - 1, by) = kBackground;
  ErodeDilateMask(mask, 2);
  // Two erosions take two cells off each side, two dilations give them back
  // except where they touch the ring.
  EXPECT_EQ(mask.at(1, 10), kForeground);
  EXPECT_EQ(mask.at(0, 10), kBackground);
  EXPECT_EQ(mask.at(15, 15), kForeground);
}

// On a 3 x 3 map with radius 1, each corner window is clipped to 2 x 2, so map[0] is
// (10+20+40+50)/4 = 30 and map[8] is (50+60+80+90)/4 = 70. The centre window covers all nine cells
// and gives 50. The expected values use the unfiltered neighbours, so filtered cells are not fed
// into later windows.
TEST(BoxFilter, ClippedWindowsDivideByTheirCellCount) {
  uint8_t map[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  BoxFilter(map, 3, 3, 1);
  EXPECT_EQ(map[0], (10 + 20 + 40 + 50) / 4);
  EXPECT_EQ(map[4], 50);
  EXPECT_EQ(map[8], (50 + 60 + 80 + 90) / 4);
  uint8_t same[4] = {1, 2, 3, 4};
  BoxFilter(same, 2, 2, 6);  // radius outside 1..5: nothing happens
  EXPECT_EQ(same[3], 4);
}

// A flat block has no extrema, so the single-block estimate returns -1 and the map-level estimate
// stores 12 for that block.
TEST(Periods, BlockWithoutExtremaGetsTwelve) {
  Plane flat;
  std::fill(flat.px.begin(), flat.px.end(), 100);
  EXPECT_EQ(EstimateBlockPeriod(flat, 10, 10, 0), -1);
  BlockMap codes, periods;
  for (auto& v : codes.v) v = 0;
  EstimateRidgePeriods(flat, periods, codes);
  EXPECT_EQ(periods.at(10, 10), 12);

  // Horizontal sinusoidal ridges every 10 rows: a period of 10 across them.
  Plane stripes;
  for (int y = 0; y < ext::kH; ++y)
    for (int x = 0; x < ext::kW; ++x) stripes.at(x, y) = static_cast<uint8_t>(120 + 80 * std::sin(y * 2 * M_PI / 10));
  // Rows varying as a sine with a 10-row period, measured with direction code 0, must give a
  // period of 10.
  EXPECT_EQ(EstimateBlockPeriod(stripes, 10, 10, 0), 10);
}

// A uniform grey input must still return 0, produce no ridge pixel, and leave every block
// direction as background.
TEST(EnhanceRidgeImage, UniformGreyGivesAnEmptyImage) {
  Plane grey, out;
  std::fill(grey.px.begin(), grey.px.end(), 140);
  BlockMap codes, mask, directions;
  ASSERT_EQ(0, EnhanceRidgeImage(grey, 24, false, out, codes, mask, directions));
  EXPECT_TRUE(std::all_of(out.px.begin(), out.px.end(), [](uint8_t v) { return v == 0; }));
  for (uint8_t v : directions.v) EXPECT_EQ(v, kBackground);
}

TEST(EnhanceRidgeImage, RingAndBackgroundBlocksStayEmpty) {
  SensorImage image;
  ASSERT_TRUE(testing::LoadSensorImage(testing::FvcFolder() + "/DB3_B/101_1.tif", image));
  Plane grey, out;
  std::memcpy(grey.data(), image.pixels + 6 * 256, ext::kPixels);
  BlockMap codes, mask, directions;
  for (bool spectral : {false, true}) {
    SCOPED_TRACE(spectral);
    ASSERT_EQ(0, EnhanceRidgeImage(grey, 24, spectral, out, codes, mask, directions));
    int ridge = 0;
    for (int by = 0; by < ext::kBH; ++by)
      for (int bx = 0; bx < ext::kBW; ++bx) {
        // Blocks are 8 x 8 pixels. The outermost ring of blocks must be background in the
        // direction map, and every pixel in a ring block or a background block must be 0.
        const bool ring = bx == 0 || by == 0 || bx == ext::kBW - 1 || by == ext::kBH - 1;
        if (ring) {
          EXPECT_EQ(directions.at(bx, by), kBackground);
        }
        for (int y = by * 8; y < by * 8 + 8; ++y)
          for (int x = bx * 8; x < bx * 8 + 8; ++x) {
            ASSERT_LE(out.at(x, y), 1);
            if (ring || directions.at(bx, by) == kBackground) {
              ASSERT_EQ(out.at(x, y), 0);
            }
            // Output pixels are only 0 or 1, so this sum counts ridge pixels. More than 5000 shows
            // that a print was found, with and without the spectral stage.
            ridge += out.at(x, y);
          }
      }
    EXPECT_GT(ridge, 5000);
  }
}

// Each FILTER setting from 0 to 2 must yield between 4 and 60 minutiae. Neighbouring settings must
// give different lists, compared as 6 bytes per record.
TEST(Filters, EveryFilterSettingExtractsFromARealPrint) {
  SensorImage image;
  ASSERT_TRUE(testing::LoadSensorImage(testing::FvcFolder() + "/DB1_B/104_1.tif", image));
  std::vector<MinutiaRecord> results[3];
  for (int filter = 0; filter <= 2; ++filter) {
    SCOPED_TRACE(filter);
    ASSERT_EQ(0, ext::ExtractMinutiae(image.pixels + 6 * 256, 24, filter, results[filter]));
    EXPECT_GE(results[filter].size(), 4u);
    EXPECT_LE(results[filter].size(), 60u);
  }
  auto same = [](const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), 6 * a.size()) == 0;
  };
  EXPECT_FALSE(same(results[0], results[1]));
  EXPECT_FALSE(same(results[1], results[2])) << "FILTER 2 adds the spectral stage";
}

}  // namespace
}  // namespace ridge::enhance
