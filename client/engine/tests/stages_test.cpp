/*
 * Checks the extraction stages one at a time on small synthetic images, comparing each stage's
 * output with numbers worked by hand or with a plain brute-force restatement of its definition.
 * The images are built in place (stripes, flat fields, a dark box, dashed ridges, seeded
 * pseudo-random pixels), so the results do not depend on sample files. Stages that take parameters
 * get them from an EngineContext filled by BuildContext, and some tests change single fields of it
 * to isolate one rule. The pixel stages, from resampling through minutia filtering, come first,
 * then the box-mean helpers and the geometry functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "extraction.h"
#include "geometry.h"
#include "stages.h"
#include "window_means.h"

namespace clientengine {
namespace {

EngineContext DefaultContext() {
  // Each test gets a fresh context, so a test that loosens fields cannot affect the others.
  EngineContext c;
  BuildContext(c, 0, 256);
  return c;
}

// Stripes of period 8 along x (vertical ridges) or y (horizontal ridges).
Image Stripes(int w, int h, bool horizontal) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int t = horizontal ? y : x;
      // Values swing from 28 to 228 around 128, and the pattern repeats every 8 pixels along the
      // chosen axis.
      img.at(x, y) = uint8_t(128 + 100 * std::sin(2 * M_PI * t / 8.0));
    }
  return img;
}

TEST(Resampling, NativeDoubleAndHalfResolutions) {
  std::vector<uint8_t> src(512 * 600);
  // The pattern i × 7 mod 251 varies from pixel to pixel, so an average over a block differs from
  // any single source pixel.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 % 251);
  // When the source and working sizes are equal, the pixels must come through unchanged.
  const Image same = ResampleToWorking(src.data(), 256, 300, 256, 300);
  EXPECT_TRUE(std::equal(same.pixels.begin(), same.pixels.end(), src.begin()));

  const Image half = ResampleToWorking(src.data(), 512, 600, 256, 300);
  ASSERT_EQ(half.width, 256);
  // Working pixel (9, 5) covers source rows 10 and 11 and columns 18 and 19; the expected value is
  // their mean, rounded by adding 2 before dividing by 4.
  const int a = src[2 * 512 * 5 + 2 * 9], b = src[2 * 512 * 5 + 2 * 9 + 1], c = src[(2 * 5 + 1) * 512 + 2 * 9],
            d = src[(2 * 5 + 1) * 512 + 2 * 9 + 1];
  EXPECT_EQ(half.at(9, 5), (a + b + c + d + 2) / 4);

  // 250 dpi to 500: even working pixels fall on source pixels and weigh the two neighbours alike.
  std::vector<uint8_t> small(128 * 150);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 128; ++x) small[y * 128 + x] = uint8_t(x);
  const Image up = ResampleToWorking(small.data(), 128, 150, 256, 300);
  ASSERT_EQ(up.width, 256);
  // (5 × 50 + 6 × 50 + 50) / 100 = 600 / 100 = 6: source columns 5 and 6 at weight 50 each, and
  // the extra 50 rounds half up.
  EXPECT_EQ(up.at(10, 40), (5 * 50 + 6 * 50 + 50) / 100);  // both columns weigh 50
  EXPECT_EQ(up.at(11, 40), (5 * 50 + 6 * 50 + 50) / 100);  // position 5.5
  // The last working column gives 127, the value of the last source column, even though it has no
  // right neighbour.
  EXPECT_EQ(up.at(255, 40), 127);
}

TEST(CropBox, BoxAroundADarkPrintIsRoundedToBlocks) {
  Image w(200, 160, 255);
  // A dark rectangle over columns 50 to 129 and rows 40 to 99 on a white field.
  for (int y = 40; y < 100; ++y)
    for (int x = 50; x < 130; ++x) w.at(x, y) = 0;
  const Box b = FindCropBox(w, 16, 30);
  // Left 50 and top 40 are rounded down to multiples of 16, giving 48 and 32.
  EXPECT_EQ(b.left, 48);
  EXPECT_EQ(b.top, 32);
  EXPECT_EQ(b.width, 96);   // columns 48..129 = 82, rounded up to 96
  EXPECT_EQ(b.height, 80);  // rows 32..99 = 68, rounded up to 80
}

TEST(OrientationField, HorizontalAndVerticalRidges) {
  for (bool horizontal : {true, false}) {
    SCOPED_TRACE(horizontal ? "horizontal" : "vertical");
    const Image img = Stripes(96, 96, horizontal);
    Image m(96, 96, 0), coherence;
    PixelOrientation(img, 12, 70, m, &coherence);
    // Horizontal ridges code as orientation 0 and vertical ones as 60, the value that Direction
    // gives for a quarter turn.
    EXPECT_EQ(OrientationOf(m.at(48, 48)), horizontal ? 0 : 60);
    // Clean stripes give a strongly coherent field at the centre.
    EXPECT_GT(coherence.at(48, 48), 200);
    BlockField blocks = BlockOrientation(img, 70);
    // Block (2, 2) lies well inside the 96 × 96 image, away from any border effects.
    EXPECT_EQ(blocks.orientation[2 * blocks.width + 2], horizontal ? 0 : 60);
  }
}

TEST(OrientationField, FlatImageHasNoCoherenceAndNoQuality) {
  const Image flat(64, 64, 128);
  Image m(64, 64, 0), coherence;
  PixelOrientation(flat, 12, 70, m, &coherence);
  // A flat image has no gradient, so its coherence is 0 everywhere.
  for (uint8_t v : coherence.pixels) ASSERT_EQ(v, 0);
  const EngineContext c = DefaultContext();
  // With no coherent pixels the returned rating is 0 and every mask pixel is background.
  EXPECT_EQ(SegmentAndRate(coherence, nullptr, 0, c, m), 0);
  for (uint8_t v : m.pixels) ASSERT_TRUE(IsBackground(v));
}

TEST(BlockCleaning, FiveFlowingNeighboursKeepTheOrientation) {
  // Coherence above 60 flows; on the alternative path a measure below 207 does.
  struct Case {
    const char* name;
    int limit;
    bool measureBelow;
    uint8_t flowing, still;
  };
  // Each case puts its flowing and still values on either side of its limit: 61 against 60 for
  // coherence, 206 against 207 for the measure, which flows below its limit.
  const Case cases[] = {{"coherence", 60, false, 61, 60}, {"four-direction measure", 207, true, 206, 207}};
  for (const Case& k : cases)
    for (int coherent : {4, 5}) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(coherent));
      BlockField f;
      f.width = f.height = 3;
      // All nine blocks share orientation 10 and start still; then the first `coherent` blocks in
      // row order are made to flow.
      f.orientation.assign(9, 10);
      f.coherence.assign(9, k.still);
      for (int i = 0; i < coherent; ++i) f.coherence[i] = k.flowing;
      CleanBlocks(f, k.limit, k.measureBelow);
      // With 5 the first five blocks flow, the centre (index 4) among them, and it keeps 10; with
      // 4 the centre and four others are still, and the centre becomes 255.
      EXPECT_EQ(f.orientation[4], coherent == 5 ? 10 : 255);
    }
}

TEST(Segmentation, MoreThan544CoherentPixelsMakePrint) {
  const EngineContext c = DefaultContext();
  for (int coherent : {544, 545}) {
    SCOPED_TRACE(coherent);
    Image coherence(33, 33, 0), m(33, 33, 0);
    // 544 = 16 × 33 + 16 fills rows 0 to 15 and row 16 up to column 15; 545 also covers (16, 16).
    for (int i = 0; i < coherent; ++i) coherence.pixels[i] = 200;
    SegmentAndRate(coherence, nullptr, 0, c, m);
    EXPECT_EQ(IsBackground(m.at(16, 16)), coherent == 544);
  }
}

TEST(Binarisation, DensityChoosesTheWindow) {
  const EngineContext c = DefaultContext();
  // A bright column at distance 4 and 6 from the pixel: only the larger windows see it.
  struct Case {
    int density;
    int radius;
  } cases[] = {{130, 3}, {129, 5}, {115, 5}, {114, 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.density);
    Image w(31, 31, 100);
    // Bright columns at x = 19 and 21 lie 4 and 6 pixels from the centre. A radius of 3 sees
    // neither, so the mean stays 100 and 100 ≥ 100 gives white; radius 5 or 7 takes in a bright
    // column, raises the mean and gives black.
    for (int y = 0; y < 31; ++y) w.at(15 + 4, y) = 255, w.at(15 + 6, y) = 255;
    const Image expectedMean = BoxMean(w, k.radius);
    Image density(31, 31, uint8_t(k.density));
    Image out = w;
    BinariseByDensity(out, density, c, 0xFF);
    // The first check states the rule, a pixel at or above its window mean turns white; the second
    // states the outcome for each case.
    EXPECT_EQ(out.at(15, 15), w.at(15, 15) >= expectedMean.at(15, 15) ? 255 : 0);
    EXPECT_EQ(out.at(15, 15), k.radius == 3 ? 255 : 0);
  }
}

// The ridge map by its definition: transitions (print pixels off the border
// whose 3 x 3 window of the two-scale threshold is mixed) and print pixels
// counted over each cut window, 255 x transitions / prints x the orientation
// factor / 100, then the box mean.
TEST(Binarisation, RidgeMapIsTheSmoothedTransitionDensity) {
  const EngineContext c = DefaultContext();
  struct Size {
    int w, h;
  };
  // Wider than the density window, narrower than it, and tiny.
  for (const Size size : {Size{70, 41}, Size{19, 50}, Size{3, 4}, Size{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << size.w << " x " << size.h);
    const int w = size.w, h = size.h, r = c.densityRadius;
    Image img(w, h), m(w, h);
    unsigned seed = 9;
    // A fixed linear congruential sequence, so every run builds the same image and mask.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      img.pixels[i] = uint8_t(next() % 256);
      // Mostly print, with orientations, some without one.
      m.pixels[i] = uint8_t((next() % 5 == 0 ? kBackground : 0) | (next() % 6 == 0 ? kNoPixelOrientation : next() % 120));
    }
    const Image small = BoxMean(img, c.smallBinarisationRadius), large = BoxMean(img, c.largeBinarisationRadius);
    auto threshold = [&](int x, int y) {
      // The two-scale threshold: white when the pixel reaches the mean of the small and large box
      // means.
      return img.at(x, y) >= (small.at(x, y) + large.at(x, y)) / 2 ? 255 : 0;
    };
    auto transition = [&](int x, int y) {
      // Border pixels and background pixels never count as transitions.
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1 || IsBackground(m.at(x, y))) return 0;
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += threshold(x + dx, y + dy);
      // Nine values of 0 or 255 sum to between 0 and 2295, so 9 to 2286 means at least one white
      // and at least one black.
      return sum >= 9 && sum <= 2286 ? 1 : 0;
    };
    Image raw(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int transitions = 0, prints = 0;
        // The window is cut at the image edges, and only the pixels left inside it are counted.
        for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
          for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
            transitions += transition(xx, yy), prints += !IsBackground(m.at(xx, yy));
        raw.at(x, y) =
            uint8_t(prints ? transitions * 255 / prints * OrientationFactor(OrientationOf(m.at(x, y))) / 100 : 0);
      }
    const Image expected = BoxMean(raw, c.densitySmoothingRadius);
    Image binary = img, density, ridgeMap;
    AdaptiveBinarise(binary, m, c, density, ridgeMap);
    EXPECT_EQ(ridgeMap.pixels, expected.pixels);
    // The density output must equal the ridge map as well.
    EXPECT_EQ(density.pixels, expected.pixels);
  }
}

TEST(Binarisation, MajorityFilterWhitensTheBorderAndFollowsFiveOfNine) {
  Image w(5, 5, 0);
  // Five white pixels on black: (1,1), (2,1), (3,1), (1,2) and (3,3).
  w.at(1, 1) = w.at(2, 1) = w.at(3, 1) = w.at(1, 2) = w.at(3, 3) = 255;
  MajorityFilter(w);
  for (int i = 0; i < 5; ++i) {
    // Every border pixel must be white after filtering.
    EXPECT_EQ(w.at(i, 0), 255);
    EXPECT_EQ(w.at(0, i), 255);
    EXPECT_EQ(w.at(4, i), 255);
  }
  // (2, 2) sees all five white pixels; (3, 2) sees only (2,1), (3,1) and (3,3).
  EXPECT_EQ(w.at(2, 2), 255);  // five of its nine are white
  EXPECT_EQ(w.at(3, 2), 0);    // three of nine
}

TEST(Binarisation, MajorityAndRidgeDensityCountTheirWindowsAtEverySize) {
  // Plain definitions: the window sum of 3 x 3 pixels; a mixed window is
  // neither all black nor all white.
  auto window = [](const Image& img, int x, int y) {
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) sum += img.at(x + dx, y + dy);
    return sum;
  };
  unsigned seed = 11;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const int sizes[][2] = {{1, 1}, {2, 5}, {5, 2}, {3, 3}, {17, 9}, {40, 23}};
  for (const auto& size : sizes)
    for (bool binary : {true, false}) {
      const int w = size[0], h = size[1];
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (binary ? " binary" : " grey"));
      Image img(w, h), m(w, h);
      for (auto& p : img.pixels) p = uint8_t(binary ? (next() % 2) * 255 : next() % 256);
      for (auto& p : m.pixels) p = uint8_t(next() % 3 == 0 ? kBackground : next() % 120);
      Image filtered = img;
      MajorityFilter(filtered);
      int64_t print = 0, mixed = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
          // The filter rule: border pixels become white, and inside, a window sum of at least 1152
          // gives white. Five whites give 1275, which passes; four give 1020, which does not.
          ASSERT_EQ(filtered.at(x, y), border || window(img, x, y) >= 1152 ? 255 : 0) << x << "," << y;
          // The ridge density counts only interior print pixels, and for each one whether its
          // window in the unfiltered image is mixed.
          if (border || IsBackground(m.at(x, y))) continue;
          ++print;
          const int sum = window(img, x, y);
          mixed += sum >= 9 && sum <= 2286;
        }
      // A mixed fraction scaled to 255, and 0 when no interior print pixel exists, as on the 1 × 1
      // and 2 × 5 sizes.
      EXPECT_EQ(RidgeDensity(img, m), print ? int(mixed * 255 / print) : 0);
    }
}

TEST(Thinning, WideHorizontalRidgesBecomeTheirMiddleRow) {
  for (int width : {3, 5}) {
    SCOPED_TRACE(width);
    Image n(60, 20, 255);
    // A black band of 3 or 5 rows centred on row 10, from column 10 to 49, on white.
    for (int y = 10 - width / 2; y <= 10 + width / 2; ++y)
      for (int x = 10; x < 50; ++x) n.at(x, y) = 0;
    Thin(n, 6);
    int middle = 0, other = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 60; ++x)
        if (n.at(x, y) == 0) (y == 10 ? middle : other)++;
    // Only row 10 may keep black pixels; thinning may shorten the ends, so between 31 and 40 of
    // the 40 columns stay.
    EXPECT_EQ(other, 0);
    EXPECT_GT(middle, 30);
    EXPECT_LE(middle, 40);
  }
}

TEST(SkeletonRepair, FacingEndingsAcrossAGapAreJoined) {
  const EngineContext c = DefaultContext();
  Image n(80, 40, 255), m(80, 40, 0);
  // Two collinear segments on row 20 with a 10-pixel gap at columns 35 to 44.
  for (int x = 5; x < 35; ++x) n.at(x, 20) = 0;
  for (int x = 45; x < 75; ++x) n.at(x, 20) = 0;
  BridgeGaps(n, m, c);
  // After bridging, the whole row from 5 to 74 is black.
  for (int x = 5; x < 75; ++x) ASSERT_EQ(n.at(x, 20), 0) << x;
  Minutia found[16];
  const int count = DetectMinutiae(n, m, nullptr, c, found, 16);
  // Minutiae may remain only near the outer ends, not where the gap was.
  for (int i = 0; i < count; ++i) EXPECT_TRUE(found[i].x < 10 || found[i].x > 70);
}

TEST(MinutiaDetection, EndingThatRunsIntoABifurcationSoonHasNoDirection) {
  const EngineContext c = DefaultContext();
  Image n(100, 100, 255), m(100, 100, 0);
  // A vertical branch from (40, 31) downwards joins the row at x = 40, making a junction 15 pixels
  // from the ending.
  for (int x = 25; x <= 90; ++x) n.at(x, 30) = 0;  // ending at x = 25, junction 15 pixels on
  for (int y = 31; y <= 90; ++y) n.at(40, y) = 0;
  Minutia found[16];
  const int count = DetectMinutiae(n, m, nullptr, c, found, 16);
  bool sawEnding = false, sawBifurcation = false;
  for (int i = 0; i < count; ++i) {
    if (found[i].x == 25 && found[i].y == 30) {
      sawEnding = true;
      // The ending runs into the junction so soon that it gets no direction.
      EXPECT_EQ(found[i].direction, kNone);
    }
    sawBifurcation |= found[i].kind == kBifurcation;
  }
  EXPECT_TRUE(sawEnding);
  EXPECT_TRUE(sawBifurcation);
  const int kept = FilterMinutiae(found, count, m, c);
  // Filtering removes the direction-less ending.
  for (int i = 0; i < kept; ++i) EXPECT_FALSE(found[i].x == 25 && found[i].y == 30);
  // The skeleton is unchanged by the traces.
  for (int x = 25; x <= 90; ++x) ASSERT_EQ(n.at(x, 30), 0);
}

// Horizontal ridges broken into dashes, each row of dashes shifted against
// the one above: a print with some two thousand ridge endings.
std::vector<uint8_t> DashedRidges(int w, int h) {
  std::vector<uint8_t> img(size_t(w) * h, 255);
  // Rows with y mod 9 from 0 to 3 are ridges, 4 rows high with 5-row gaps; along a row, dashes are
  // 40 dark pixels in every 70.
  for (int y = 0; y < h; ++y) {
    if (y % 9 >= 4) continue;
    // Each band of 9 rows shifts its dashes by 37 mod 70, so the endings of neighbouring bands do
    // not line up.
    const int shift = (y / 9) * 37 % 70;
    for (int x = 0; x < w; ++x)
      if ((x + shift) % 70 < 40) img[size_t(y) * w + x] = 30;
  }
  return img;
}

TEST(MinutiaDetection, ListHoldsAsManyMinutiaeAsAFeatureSet) {
  // Filters that keep every minutia with a direction: the feature set holds
  // what the detection listed, which stops only when all 1024 entries are used.
  EngineContext c = DefaultContext();
  // The crowding limit is raised and the distances, margin and minimum trace are set to 0, so no
  // filter drops a minutia.
  c.crowdingLimit = 1 << 20;
  c.closePairDistance = c.closeBifurcationDistance = 0;
  c.borderMargin = 0;
  c.endingMinimumTrace = 0;
  std::vector<uint8_t> img = DashedRidges(1000, 1000);
  auto set = std::make_unique<FeatureSet>();
  ExtractFeatures(1000, 1000, img.data(), 500, *set, c);
  // The feature set ends at 1024 minutiae, the point at which the detection list is full.
  EXPECT_EQ(set->minutiaCount, 1024);
}

TEST(MinutiaFilter, CrowdingBorderAndOpposedPairs) {
  const EngineContext c = DefaultContext();
  Image m(200, 200, 0);
  std::vector<Minutia> list;
  // Seven endings packed into a 7 × 2 patch, to be removed as crowded.
  for (int i = 0; i < 7; ++i) list.push_back(Minutia{50 + i, 50 + (i % 2), kEnding, uint8_t(i * 30), 0, 0, 0});
  list.push_back(Minutia{5, 100, kEnding, 10, 0, 0, 0});                  // window leaves the image
  list.push_back(Minutia{150, 150, kEnding, 10, 0, 0, 0});                // kept
  list.push_back(Minutia{100, 150, kEnding, 0, 0, 0, 0});                 // opposed pair, distance 1
  list.push_back(Minutia{101, 150, kEnding, 120, 0, 0, 0});
  list.push_back(Minutia{150, 100, kBifurcation, kNone, 0, 0, 0});        // no direction
  const int kept = FilterMinutiae(list.data(), int(list.size()), m, c);
  // Only (150, 150) survives: the crowd, the border point, the opposed pair and the direction-less
  // bifurcation are all removed.
  ASSERT_EQ(kept, 1);
  EXPECT_EQ(list[0].x, 150);
  EXPECT_EQ(list[0].y, 150);
}

TEST(WindowMeans, EqualTheIntegerMeanOfTheCutWindow) {
  // Odd sizes; tiny ones, and one wider than the largest window, so that rows
  // have cut windows at both ends and whole ones between.
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{41, 37}, Size{1, 1}, Size{3, 50}, Size{270, 5}}) {
    // A radius of 128 is larger than every size here, so each window is cut down to the whole
    // image.
    for (int radius : {0, 1, 3, 7, 20, 128}) {
      SCOPED_TRACE(::testing::Message() << size.w << " x " << size.h << ", radius " << radius);
      Image img(size.w, size.h);
      unsigned seed = 3;
      // Each pixel takes the top byte of the next value of the sequence.
      for (auto& p : img.pixels) p = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
      // The all-255 copy must average to exactly 255.
      for (const Image& src : {img, Image(size.w, size.h, 255)}) {
        const Image mean = BoxMean(src, radius);
        for (int y = 0; y < src.height; ++y)
          for (int x = 0; x < src.width; ++x) {
            int sum = 0, count = 0;
            for (int yy = std::max(0, y - radius); yy <= std::min(src.height - 1, y + radius); ++yy)
              for (int xx = std::max(0, x - radius); xx <= std::min(src.width - 1, x + radius); ++xx)
                sum += src.at(xx, yy), ++count;
            // The reference is the truncating integer mean of the pixels left in the cut window.
            ASSERT_EQ(mean.at(x, y), sum / count) << x << "," << y;
          }
        // From a summed-area table, rows asked for in any order.
        const IntegralImage sums(src);
        // IntegralMeanRows must give the same rows as BoxMean; they are read from the bottom row
        // upwards.
        IntegralMeanRows fromSums(sums, radius);
        for (int y = src.height - 1; y >= 0; --y) {
          const uint8_t* row = fromSums.Row(y);
          ASSERT_TRUE(std::equal(row, row + src.width, mean.row(y))) << y;
        }
      }
    }
  }
}

TEST(Geometry, PairDistanceAndDirection) {
  // 3, 4 give 5, the exact length of the hypotenuse.
  EXPECT_EQ(PairDistance(3, 4), 5);
  EXPECT_EQ(PairDistance(6, 8), 11);  // even distances rise by one
  // Distances are capped at 255.
  EXPECT_EQ(PairDistance(300, 0), 255);
  EXPECT_EQ(Direction(10, 0), 0);
  EXPECT_EQ(Direction(0, 10), 60);
  EXPECT_EQ(Direction(-10, 0), 120);
  EXPECT_EQ(Direction(0, -10), 180);
  // The diagonal gives 30, half the quarter turn of 60.
  EXPECT_EQ(Direction(100, 100), 30);
  EXPECT_EQ(FoldDirection(230), 10);
  EXPECT_EQ(FoldOrientation(110), 10);
}

}  // namespace
}  // namespace clientengine
