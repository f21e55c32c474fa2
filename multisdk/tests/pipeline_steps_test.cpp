// The extraction pipeline's steps, each on a fixture small enough to work
// out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matcher.h"
#include "minutia_candidates.h"
#include "oriented_walk.h"
#include "pipeline_stages.h"
#include "skeleton.h"
#include "skeleton_cleaning.h"

namespace hollis {
namespace {

GreyPlane Plane(int width, int height, int resolution, uint8_t (*value)(int y, int x)) {
  GreyPlane p;
  p.width = width;
  p.height = height;
  p.resolution = resolution;
  p.pixels.resize(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.pixels[size_t(y) * width + x] = value(y, x);
  return p;
}

// --- Local levels ------------------------------------------------------------

TEST(LocalLevels, QuantilesOfTheWindow) {
  // 3 x 3 image of 0..8, radius 1. Centre: 9 pixels, target 9 / 3 = 3: the
  // third lowest (2) and the third highest (6). Corner: 4 pixels {0, 1, 3, 4},
  // target 1: 0 and 4. Ignoring 5 and up, the centre counts {0, 1, 2, 3, 4}
  // with target 1: 0 and 4.
  const std::vector<uint8_t> image = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> low, high;
  LocalLevels(image, 3, 3, 1, 256, low, high);
  EXPECT_EQ(low[4], 2);
  EXPECT_EQ(high[4], 6);
  EXPECT_EQ(low[0], 0);
  EXPECT_EQ(high[0], 4);
  EXPECT_EQ(low[8], 4);
  EXPECT_EQ(high[8], 8);
  LocalLevels(image, 3, 3, 1, 5, low, high);
  EXPECT_EQ(low[4], 0);
  EXPECT_EQ(high[4], 4);
  // A window with nothing counted: 0 and 255.
  LocalLevels(std::vector<uint8_t>(9, 255), 3, 3, 1, 251, low, high);
  EXPECT_EQ(low[4], 0);
  EXPECT_EQ(high[4], 255);
}

// The levels by their definition: the window's histogram counted from either end.
void LevelsByCounting(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                      const uint8_t* wanted, std::vector<uint8_t>& low, std::vector<uint8_t>& high) {
  low.assign(image.size(), 0);
  high.assign(image.size(), 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      int histogram[256] = {}, n = 0;
      for (int yy = std::max(0, y - radius); yy <= std::min(height - 1, y + radius); ++yy)
        for (int xx = std::max(0, x - radius); xx <= std::min(width - 1, x + radius); ++xx) {
          const int v = image[size_t(yy) * width + xx];
          if (v < ignoreFrom) ++histogram[v], ++n;
        }
      if (n == 0 || (wanted && !wanted[i])) continue;
      const int target = std::max(1, n / (2 * radius + 1));
      int lo = 0, hi = 255;
      for (int c = histogram[0]; c < target && lo < 255;) c += histogram[++lo];
      for (int c = histogram[255]; c < target && hi > 0;) c += histogram[--hi];
      low[i] = uint8_t(lo);
      high[i] = uint8_t(std::max(lo, hi));
    }
}

TEST(LocalLevels, AgreeWithCountingTheWindowOnEveryPixel) {
  struct Case {
    const char* name;
    int width, height, radius, ignoreFrom, spread;  // pixels lie in [128 - spread, 128 + spread]
    int unwantedRun;                               // k: the first k of every 3k pixels not wanted
  };
  const Case cases[] = {
      {"full range, radius 5", 40, 31, 5, 256, 128, 0},
      {"full range, radius 11, wider than the image", 19, 33, 11, 256, 128, 0},
      {"markers ignored, a mask", 37, 29, 8, 251, 128, 1},
      {"long runs not wanted: the window moves by more than its half", 71, 23, 5, 251, 128, 9},
      {"narrow range: one coarse bin decides", 33, 27, 5, 256, 3, 0},
      {"radius 1, lowest levels ignored from 5", 23, 17, 1, 5, 128, 0},
      {"radius 0", 9, 7, 0, 256, 128, 0},
  };
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    std::vector<uint8_t> image(size_t(c.width) * c.height), wanted(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      image[i] = uint8_t(std::clamp(128 - c.spread + int((seed >> 16) % (2 * c.spread + 1)), 0, 255));
      wanted[i] = c.unwantedRun > 0 && (i / c.unwantedRun) % 3 != 0;
    }
    // Blocks of the extremes 0 and 255, where the searches end.
    for (int y = 0; y < c.height / 3; ++y)
      for (int x = 0; x < c.width / 4; ++x) {
        image[size_t(y) * c.width + x] = 0;
        image[size_t(c.height - 1 - y) * c.width + c.width - 1 - x] = 255;
      }
    const uint8_t* mask = c.unwantedRun > 0 ? wanted.data() : nullptr;
    std::vector<uint8_t> low, high, wantLow, wantHigh;
    LocalLevels(image, c.width, c.height, c.radius, c.ignoreFrom, low, high, mask);
    LevelsByCounting(image, c.width, c.height, c.radius, c.ignoreFrom, mask, wantLow, wantHigh);
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < image.size(); ++i)
      if ((low[i] != wantLow[i] || high[i] != wantHigh[i]) && wrong++ == 0) first = i;
    EXPECT_EQ(wrong, 0u) << c.name << ": first at pixel " << first << ", " << int(low[first]) << ".."
                         << int(high[first]) << " for " << int(wantLow[first]) << ".." << int(wantHigh[first]);
  }
}

// --- Oriented walks ---------------------------------------------------------

// A walk by its definition: step i at (i x sine + 512) / 1024 rows and
// (i x cosine + 512) / 1024 columns, floored, a step on the pixel of the step
// before left out; a walk with a step outside the image is shortened to the
// rows or columns left to each border it would cross.
LineStats WalkByDefinition(const std::vector<uint8_t>& image, int width, int height, int y, int x, int dir, int steps) {
  auto rowOf = [&](int i) { return (i * Tables().sine[dir] + 512) >> 10; };
  auto columnOf = [&](int i) { return (i * Tables().cosine[dir] + 512) >> 10; };
  int n = steps;
  for (int i = 1; i <= steps; ++i) {
    if (y + rowOf(i) < 0) n = std::min(n, y);
    if (y + rowOf(i) >= height) n = std::min(n, height - 1 - y);
    if (x + columnOf(i) < 0) n = std::min(n, x);
    if (x + columnOf(i) >= width) n = std::min(n, width - 1 - x);
  }
  LineStats s;
  s.sum = image[size_t(y) * width + x];
  s.squares = s.sum * s.sum;
  s.count = 1;
  int lastY = 0, lastX = 0;
  for (int i = 1; i <= n; ++i) {
    const int dy = rowOf(i), dx = columnOf(i);
    if (dy == lastY && dx == lastX) continue;
    lastY = dy;
    lastX = dx;
    EXPECT_TRUE(y + dy >= 0 && x + dx >= 0 && y + dy < height && x + dx < width) << "step " << i << " outside";
    const int v = image[size_t(y + dy) * width + x + dx];
    s.sum += v;
    s.squares += v * v;
    ++s.count;
  }
  return s;
}

TEST(OrientedWalk, EveryDirectionNearEveryEdgeIsShortenedToTheRowsAndColumnsLeft) {
  constexpr int kWidth = 70, kHeight = 66;
  std::vector<uint8_t> image(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 37 + i / kWidth * 11) % 251);
  const WalkTable& walks = WalkTableFor(kWidth);

  // 30 degrees down (42 steps: sine 512, cosine 886) from two rows above the
  // bottom: 2 steps, at (1, 1) and (1, 2), not the 4 that stay inside.
  const LineStats shortened = walks.Walk(image.data(), kHeight, kHeight - 3, 10, 42, 6);
  const int first = image[size_t(kHeight - 2) * kWidth + 11], second = image[size_t(kHeight - 2) * kWidth + 12];
  EXPECT_EQ(shortened.count, 3);
  EXPECT_EQ(shortened.sum, image[size_t(kHeight - 3) * kWidth + 10] + first + second);

  for (int steps : {0, 1, 7, 13, 32}) {
    // Starts just inside, at and just beyond `steps` from each edge, and the corners.
    std::set<std::pair<int, int>> starts;
    for (int d : {steps - 1, steps, steps + 1})
      for (int along : {kHeight / 2, 0, kHeight - 1}) {
        const int in = std::clamp(d, 0, kWidth - 1), inY = std::clamp(d, 0, kHeight - 1);
        const int y = std::min(along, kHeight - 1), x = std::min(along, kWidth - 1);
        starts.insert({y, in});
        starts.insert({y, kWidth - 1 - in});
        starts.insert({inY, x});
        starts.insert({kHeight - 1 - inY, x});
      }
    for (const auto& [y, x] : starts)
      for (int dir = 0; dir < kStepsPerTurn; ++dir) {
        const LineStats got = walks.Walk(image.data(), kHeight, y, x, dir, steps);
        const LineStats want = WalkByDefinition(image, kWidth, kHeight, y, x, dir, steps);
        ASSERT_TRUE(got.sum == want.sum && got.squares == want.squares && got.count == want.count)
            << "from (" << y << ", " << x << ") direction " << dir << ", " << steps << " steps: count " << got.count
            << " for " << want.count;
      }
  }
}

// --- Normalisation ---------------------------------------------------------

TEST(Normalise, NearestNeighbourResampling) {
  GreyPlane p = Plane(6, 4, 500, [](int y, int x) { return uint8_t(10 * y + x); });
  Resample(p, 250);  // source index = target index x old / new: every second pixel
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
  EXPECT_EQ(p.resolution, 250);
  EXPECT_EQ(p.pixels, (std::vector<uint8_t>{0, 2, 4, 20, 22, 24}));
  Resample(p, 400);  // never up
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.resolution, 250);
}

TEST(Normalise, CropStartVotesForTheStrongestWindows) {
  struct Case {
    const char* name;
    std::vector<int64_t> sums;
    int crop, length, start;
  };
  const Case cases[] = {
      {"one strongest window", {0, 0, 10, 10, 0, 0}, 24, 72, 24},
      {"two windows vote alike", {10, 10, 0, 0, 10, 10}, 24, 72, 24},
      {"lowered to fit", {0, 0, 0, 0, 10, 10}, 30, 72, 42},
      {"a window below 90% of the best has no vote", {0, 8, 10, 0, 0, 0}, 12, 72, 24},
      {"a window at 90% votes: (2 x 90 + 3 x 100) / 190 = 2", {0, 0, 90, 100, 0, 0}, 12, 72, 24},
      {"no texture: centred", {0, 0, 0, 0, 0, 0}, 24, 72, 24},
  };
  for (const Case& c : cases) EXPECT_EQ(CropStart(c.sums, c.crop, c.length), c.start) << c.name;
}

// A 48 x 60 image, flat but for one checkered 12 x 12 block at block row 2, column 1.
uint8_t CheckeredBlock(int y, int x) {
  if (y < 24 || y >= 36 || x < 12 || x >= 24) return 100;
  return (x + y) % 2 ? 200 : 0;
}

TEST(Normalise, CropGoesWhereTheTextureIs) {
  GreyPlane p = Plane(48, 60, 500, CheckeredBlock);
  std::vector<int64_t> rows, cols;
  BlockVarianceSums(p, rows, cols);
  // The checkered block: mean 100, mean of squares 20000, variance 10000.
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 10000, 0, 0}));
  EXPECT_EQ(cols, (std::vector<int64_t>{0, 10000, 0, 0}));
  PipelineParams params;
  params.workingResolution = 500;
  params.workingHeight = 24;
  params.workingWidth = 24;
  Normalise(p, params);
  // Rows: windows 1 and 2 tie and vote (1 + 2) / 2 = block 1; columns: 0 and 1 give block 0.
  ASSERT_EQ(p.width, 24);
  ASSERT_EQ(p.height, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(p.pixels[y * 24 + x], CheckeredBlock(y + 12, x)) << y << ", " << x;
}

TEST(Normalise, SizeSelectorAndWorkingValues) {
  struct Case {
    const char* name;
    int workingResolution, workingHeight, workingWidth, selector;
    int width, height, resolution;
  };
  const Case cases[] = {
      {"the image's own geometry changes nothing", 500, 400, 400, 0, 400, 400, 500},
      {"selector 1: 400 dpi, 300 x 300", 0, 0, 0, 1, 300, 300, 400},
      {"selector 2: 300 dpi, 200 x 200", 0, 0, 0, 2, 200, 200, 300},
      {"other selectors skip the step", 0, 0, 0, 3, 400, 400, 500},
      {"a crop below 12 pixels is not made", 500, 11, 400, 0, 400, 400, 500},
      {"only the smaller side is cropped", 500, 300, 450, 0, 400, 300, 500},
  };
  for (const Case& c : cases) {
    GreyPlane p = Plane(400, 400, 500, [](int y, int x) { return uint8_t((x * 7 + y * 3) % 251); });
    PipelineParams params;
    params.workingResolution = c.workingResolution;
    params.workingHeight = c.workingHeight;
    params.workingWidth = c.workingWidth;
    params.sizeSelector = c.selector;
    Normalise(p, params);
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_EQ(p.resolution, c.resolution) << c.name;
  }
}

// --- 16-level equalisation ---------------------------------------------------

TEST(SixteenLevels, ACrowdedLevelsFurtherCutsFallOneALevelAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> counts;  // {grey level, pixels}
    std::vector<std::pair<int, int>> bins;    // {grey level, its bin}
  };
  const Case cases[] = {
      {"one pixel a level: each level its bin",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1},
        {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}},
       {{0, 0}, {1, 1}, {7, 7}, {15, 15}, {250, 15}}},
      // Targets 1 to 3 lie in level 0 (3 of 16 pixels): no cut goes below it,
      // though target 1 lies nearer below; cut 1 goes after it, cut 2 before
      // level 1 and cut 3 before level 2.
      {"a crowded lowest level stays in bin 0",
       {{0, 3}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1},
        {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}},
       {{0, 0}, {1, 2}, {2, 3}, {13, 14}, {14, 15}}},
      // Targets 6 to 11 lie in level 5 (pixels 6 to 11 of 16): cut 6 goes
      // before it (nearer), cuts 7 to 11 before the five levels after it.
      {"a crowded middle level",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 6}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}},
       {{4, 4}, {5, 6}, {6, 7}, {10, 11}, {11, 12}, {14, 15}}},
  };
  for (const Case& c : cases) {
    std::array<int, 256> hist{};
    int total = 0;
    for (const auto& [level, n] : c.counts) {
      hist[level] = n;
      total += n;
    }
    const std::array<uint8_t, 256> bin = SixteenLevelBins(hist, total);
    for (const auto& [level, want] : c.bins) EXPECT_EQ(bin[level], want) << c.name << ", level " << level;
    for (int level = 1; level < 256; ++level) EXPECT_LE(bin[level - 1], bin[level]) << c.name << ", level " << level;
    EXPECT_EQ(bin[255], 15) << c.name;
  }
}

// --- Coarse orientation field ---------------------------------------------

TEST(CoarseField, HalfBlocksOfStripes) {
  struct Case {
    const char* name;
    uint8_t (*level)(int y, int x);
    int direction;
  };
  const Case cases[] = {
      {"horizontal stripes", [](int y, int) { return uint8_t(y % 4 < 2 ? 0 : 15); }, 0},
      {"vertical stripes", [](int, int x) { return uint8_t(x % 4 < 2 ? 0 : 15); }, 126},
      // Gradient terms (63, 63): the gradient at 63 steps, the ridges a quarter turn on.
      {"diagonal stripes", [](int y, int x) { return uint8_t((x + y) % 4 < 2 ? 0 : 15); }, 189},
  };
  for (const Case& c : cases) {
    Work w;
    w.Begin(60, 48, 500, 0);
    w.levels16 = Plane(60, 48, 500, c.level).pixels;
    BlockField half;
    HalfBlockTerms(w.levels16, w.width, w.height, w.grid, half);
    EXPECT_EQ(half.rows, 8) << c.name;
    EXPECT_EQ(half.cols, 10) << c.name;
    EstimateCoarseField(w);
    ASSERT_EQ(int(w.blockDirection.size()), 4 * 5) << c.name;
    for (int b = 0; b < 20; ++b) EXPECT_EQ(w.blockDirection[b], c.direction) << c.name << " block " << b;
  }
}

// 3 x 3 blocks: the outer eight coherent along x, the centre (768, 0) of coherence 48.
BlockField Ring(int centreA) {
  BlockField f;
  f.Reset(3, 3, 1024);
  for (int b = 0; b < 9; ++b) {
    f.a[b] = b == 4 ? centreA : 1024;
    f.coherence[b] = f.CoherenceOf(b);
    f.known[b] = b != 4;
  }
  return f;
}

TEST(CoarseField, FillPassBlendsNeighboursOnce) {
  // Weighted by coherence 1024 each: (768 x 2W + 1024 W) / 3W = 853, coherence
  // 16 x 1706 / 342 = 79: known at t = 250 (64), not at t = 200 (80).
  std::vector<int> grown;
  BlockField f = Ring(768);
  ASSERT_EQ(f.coherence[4], 48);
  GrowField(f, 250, GrowRule{}, grown);
  EXPECT_EQ(grown, std::vector<int>{4});
  EXPECT_EQ(f.a[4], 853);
  EXPECT_EQ(f.coherence[4], 79);

  f = Ring(768);
  grown.clear();
  GrowField(f, 200, GrowRule{}, grown);
  EXPECT_TRUE(grown.empty());
  EXPECT_EQ(f.a[4], 853);  // blended all the same
  EXPECT_EQ(f.used[4], 0xFF);
  GrowField(f, 250, GrowRule{}, grown);  // its neighbours are spent
  EXPECT_TRUE(grown.empty());

  // Keeping its terms, the block takes only the new coherence.
  f = Ring(768);
  GrowField(f, 250, GrowRule{false, true}, grown);
  EXPECT_EQ(grown, std::vector<int>{4});
  EXPECT_EQ(f.a[4], 768);
  EXPECT_EQ(f.coherence[4], 79);

  // Fewer than three known neighbours: nothing grows.
  f = Ring(768);
  for (int b : {0, 1, 2, 3, 5, 6}) f.known[b] = 0;
  grown.clear();
  GrowField(f, 450, GrowRule{}, grown);
  EXPECT_TRUE(grown.empty());
}

// --- Pixel orientation -------------------------------------------------------

// The table answers every pair of mean terms as working it out does, and the
// pairs that tell its two axes apart give the shapes worked out by hand.
TEST(PixelOrientation, ShapeTableEqualsTheTensorAnalysis) {
  int wrong = 0;
  for (int a = -127; a <= 127; ++a)
    for (int b = -127; b <= 127; ++b) {
      const PixelShape table = LookUpPixelShape(a, b), worked = PixelShapeOf(a, b);
      wrong += table.direction != worked.direction || table.uncertainty != worked.uncertainty;
    }
  EXPECT_EQ(wrong, 0);
  struct Case {
    int a, b, direction, uncertainty;
  };
  // (127, 0): gradients along x, ridges down the image, no doubt; (63, 63): the
  // diagonal; (64, 0): no preferred direction; (-127, 0) and (0, 127): the
  // spread clipped to the unit, the doubled angle at 180 and 116.6 degrees.
  const Case cases[] = {{127, 0, 126, 1}, {63, 63, 189, 1}, {64, 0, 126, 251}, {-127, 0, 0, 1}, {0, 127, 207, 1}};
  for (const Case& c : cases) {
    const PixelShape s = LookUpPixelShape(c.a, c.b);
    EXPECT_EQ(s.direction, c.direction) << c.a << ", " << c.b;
    EXPECT_EQ(s.uncertainty, c.uncertainty) << c.a << ", " << c.b;
  }
}

// --- Period repair -------------------------------------------------------------

// A coarse block whose period is not clear takes its bearings from the clear
// blocks around it, and a block without any period (P1 = P2 = 0) is one of them.
TEST(PeriodRepair, UnclearPeriodsFollowTheirClearNeighbours) {
  struct Case {
    const char* name;
    std::vector<int> p1, p2, repaired;  // one row of coarse blocks
  };
  const Case cases[] = {
      {"a period-less neighbour pulls the mean down", {0, 12, 10}, {0, 0, 10}, {0, 5, 10}},
      {"close to the mean: kept", {9, 12, 10}, {9, 0, 10}, {9, 12, 10}},
      {"the second period is nearer the mean", {10, 14, 10}, {10, 9, 10}, {10, 9, 10}},
      {"no clear block around: no period", {12, 14}, {0, 9}, {0, 9}},
      {"a block cleared before counts as period-less", {14, 11, 10}, {0, 0, 10}, {0, 5, 10}},
  };
  for (const Case& c : cases) {
    std::vector<int> p1 = c.p1;
    RepairPeriods(p1, c.p2, 1, int(p1.size()));
    EXPECT_EQ(p1, c.repaired) << c.name;
  }
}

// --- Block quality levels --------------------------------------------------

TEST(BlockQuality, LevelsGrowFromTheCoherentBlocks) {
  // Top row coherent (level 0); the middle row (900, 0) of coherence 116 joins
  // the centre first: blended with the top row (941) its coherence 181 passes
  // at t = 95 (level 7); its sides then blend to 927, coherence 152, passing at
  // t = 105 (level 8). The bottom row has no terms and stays at 15, 14 in the
  // foreground.
  BlockField f;
  f.Reset(3, 3, 1024);
  for (int b = 0; b < 6; ++b) {
    f.a[b] = b < 3 ? 1024 : 900;
    f.coherence[b] = f.CoherenceOf(b);
  }
  ASSERT_EQ(f.coherence[4], 116);
  const std::vector<uint8_t> foreground = {1, 1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<uint8_t> levels;
  AssignLevels(f, foreground, 6, 55, 10, levels);
  EXPECT_EQ(levels, (std::vector<uint8_t>{0, 0, 0, 8, 7, 8, 14, 14, 15}));
}

TEST(BlockQuality, LaterTrialsLowerTheSeedThreshold) {
  // Coherence 181 misses 16000 / 55 = 290 and 16000 / 75 = 213; the third
  // trial seeds at 16000 / 95 = 168 and finds every block known.
  BlockField f;
  f.Reset(1, 3, 1024);
  for (int b = 0; b < 3; ++b) {
    f.a[b] = 941;
    f.coherence[b] = f.CoherenceOf(b);
  }
  ASSERT_EQ(f.coherence[0], 181);
  std::vector<uint8_t> levels;
  AssignLevels(f, {1, 1, 1}, 3, 55, 20, levels);
  EXPECT_EQ(levels, (std::vector<uint8_t>{0, 0, 0}));
}

// --- Skeleton --------------------------------------------------------------

Skeleton FromRows(const std::vector<const char*>& rows) {
  Skeleton s;
  s.Reset(int(std::string(rows[0]).size()), int(rows.size()));
  for (int y = 0; y < s.H; ++y)
    for (int x = 0; x < s.W; ++x) s.on[y * s.W + x] = rows[y][x] == '#';
  return s;
}

std::set<std::pair<int, int>> SetPixels(const Skeleton& s) {
  std::set<std::pair<int, int>> out;
  for (int i = 0; i < s.W * s.H; ++i)
    if (s.on[i]) out.insert({i / s.W, i % s.W});
  return out;
}

TEST(Thinning, TwoPixelLineKeepsOneColumn) {
  // Column 3 goes pixel by pixel, each judged with the deletion above it
  // applied; column 4 then has two parts round each pixel and stays. The last
  // row keeps its left pixel (the corner {upper right, right}) and loses the
  // right one.
  Skeleton s = FromRows({"........", "........", "...##...", "...##...", "...##...", "...##...", "...##...",
                         "...##...", "...##...", "........", "........"});
  Thin(s);
  std::set<std::pair<int, int>> expected;
  for (int y = 2; y <= 7; ++y) expected.insert({y, 4});
  expected.insert({8, 3});
  EXPECT_EQ(SetPixels(s), expected);
}

TEST(Thinning, ThickBarBecomesOneConnectedLine) {
  Skeleton s = FromRows({"...............", "...............", "..###########..", "..###########..",
                         "..###########..", "...............", "..............."});
  Thin(s);
  const auto set = SetPixels(s);
  ASSERT_FALSE(set.empty());
  for (const auto& [y, x] : set) {
    // One pixel thick: no set pixel has a set pixel straight above or below.
    EXPECT_FALSE(set.count({y - 1, x}) || set.count({y + 1, x})) << y << ", " << x;
  }
  // Connected from end to end.
  std::set<std::pair<int, int>> seen = {*set.begin()};
  std::vector<std::pair<int, int>> todo = {*set.begin()};
  while (!todo.empty()) {
    const auto [y, x] = todo.back();
    todo.pop_back();
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (set.count({y + dy, x + dx}) && seen.insert({y + dy, x + dx}).second) todo.push_back({y + dy, x + dx});
  }
  EXPECT_EQ(seen.size(), set.size());
}

TEST(Thinning, DeletionTableAndItsTurnedForm) {
  // Codes: upper right 1, right 2, lower right 4, down 8, lower left 16, left 32, upper left 64, up 128.
  struct Case {
    int code;
    bool deletes, turnedDeletes;
  };
  const Case cases[] = {
      {2, false, false},           // an end: one neighbour
      {2 | 32, false, false},      // inside a line: two parts
      {2 | 4 | 8, true, true},     // a corner of a thick region
      {1 | 2, false, false},       // {upper right, right}: kept both ways
      {64 | 128, true, false},     // {upper left, up}: kept only when turned
      {1 | 2 | 4 | 8 | 32, false, true},
      {64 | 128 | 1 | 2 | 8, true, false},  // kept only when turned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThinningDeletes()[c.code], c.deletes) << c.code;
    EXPECT_EQ(TurnedThinningDeletes()[c.code], c.turnedDeletes) << c.code;
  }
}

TEST(Skeleton, LabelsByTransitions) {
  Skeleton s = FromRows({"...............", "...............", "...............", "...............",
                         "...............", "...#########...", ".......#.......", ".......#.......",
                         ".......#.......", ".......#.......", ".......#.......", "...............",
                         "..............."});
  LabelSkeleton(s);
  EXPECT_EQ(s.label[5 * 15 + 3], kEnding);
  EXPECT_EQ(s.label[5 * 15 + 11], kEnding);
  EXPECT_EQ(s.label[10 * 15 + 7], kEnding);
  EXPECT_EQ(s.label[5 * 15 + 7], kBifurcation);
  EXPECT_EQ(s.label[5 * 15 + 5], kRidge);
  EXPECT_EQ(s.label[8 * 15 + 7], kRidge);
}

// --- Bridging of facing endings ------------------------------------------

MinutiaCandidate Ending(int y, int x, int rough) {
  MinutiaCandidate c;
  c.y = y;
  c.x = x;
  c.rough = rough;
  c.length = 6;
  return c;
}

TEST(Bridging, FacingEndingsAreJoined) {
  struct Case {
    const char* name;
    std::vector<MinutiaCandidate> list;
    bool crossing;                // a skeleton line across the gap at column 10
    std::vector<bool> dropped;
  };
  const Case cases[] = {
      {"facing within L", {Ending(10, 8, 0), Ending(10, 13, 252)}, false, {true, true}},
      {"a skeleton pixel in the gap", {Ending(10, 8, 0), Ending(10, 13, 252)}, true, {false, false}},
      {"pointing the same way", {Ending(10, 8, 0), Ending(10, 13, 0)}, false, {false, false}},
      // 12 apart (beyond L, within 7L/2): opposed and on their line, e = 0.
      {"far but aligned", {Ending(10, 2, 0), Ending(10, 14, 252)}, false, {true, true}},
      // Offset by 8 rows: the line at 47 steps, e = 94, (105 - 94)^2 x 36 < 225 x 208.
      {"far and oblique", {Ending(6, 2, 0), Ending(14, 14, 252)}, false, {false, false}},
      // B's nearest facing end is C, not A: A stays, B and C are joined.
      {"the partner prefers another", {Ending(10, 8, 0), Ending(10, 14, 252), Ending(13, 12, 100)}, false,
       {false, true, true}},
  };
  for (const Case& c : cases) {
    Skeleton s;
    s.Reset(30, 20);
    if (c.crossing)
      for (int y = 5; y < 15; ++y) s.on[y * 30 + 10] = 1;
    std::vector<MinutiaCandidate> list = c.list;
    BridgeFacingEndings(list, s);
    for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].drop, c.dropped[k]) << c.name << " candidate " << k;
    if (c.dropped[0] && c.dropped[1] && list[0].y == list[1].y) {
      for (int x = list[0].x; x <= list[1].x; ++x) EXPECT_EQ(s.label[list[0].y * 30 + x], kRidge) << c.name << " " << x;
    }
  }
}

// --- Skeleton cleaning -----------------------------------------------------

struct CandidateAt {
  int y, x;
  bool ending;
  int rough;
  bool operator==(const CandidateAt&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CandidateAt& c) {
  return out << (c.ending ? "ending" : "bifurcation") << " (" << c.y << ", " << c.x << ") rough " << c.rough;
}

int Two(int, int) { return 2; }
int Three(int, int) { return 3; }
int Four(int, int) { return 4; }
int Six(int, int) { return 6; }

TEST(SkeletonCleaning, SpursBranchesAndCandidates) {
  struct Case {
    const char* name;
    std::vector<const char*> rows;
    int (*spur)(int y, int x);
    int (*ending)(int y, int x);
    int (*bifurcation)(int y, int x);
    std::set<std::pair<int, int>> erased;
    std::vector<CandidateAt> candidates;
  };
  // Rough directions: 0 points right, 126 down, 252 left.
  const Case cases[] = {
      // The ending at (8, 9) meets the junction 2 steps away: the spur goes
      // and the junction is plain ridge again.
      {"a spur off a ridge",
       {"....................", "....................", "....................", "....................",
        "....................", "....................", "...##############...", ".........#..........",
        ".........#..........", "....................", "...................."},
       Three, Four, Three, {{7, 9}, {8, 9}}, {{6, 3, true, 252}, {6, 16, true, 0}}},
      // The ending at (9, 9) lies in a block with shorter traces and survives
      // both ending passes; the junction's own short length reaches it, so the
      // branch is erased back to the junction.
      {"a short branch dissolves its bifurcation",
       {"....................", "....................", "....................", "....................",
        "....................", "....................", "...##############...", ".........#..........",
        ".........#..........", ".........#..........", "....................", "...................."},
       [](int y, int) { return y >= 8 ? 2 : 3; }, [](int y, int) { return y >= 8 ? 2 : 4; }, Three,
       {{7, 9}, {8, 9}, {9, 9}}, {{6, 3, true, 252}, {6, 16, true, 0}}},
      // The left end runs its 4 pixels and is a candidate; the right end's
      // longer trace reaches it and is a candidate too, pointing away from it.
      {"a trace that reaches an earlier candidate",
       {"..............", "..............", "..............", "..............", "..............",
        "..............", "...########...", "..............", ".............."},
       Two, [](int, int x) { return x < 8 ? 4 : 9; }, Three, {}, {{6, 3, true, 252}, {6, 10, true, 0}}},
      // The lower branch ends after 4 pixels in a candidate ending: it counts
      // as a branch that runs its length, and the junction is a candidate
      // whose branches sum to (4, 0).
      {"a branch that reaches a candidate ending",
       {"......................", "......................", "......................", "......................",
        "......................", "......................", "...################...", "..........#...........",
        "..........#...........", "..........#...........", "..........#...........", "......................",
        "......................"},
       Two, Three, Six, {},
       {{6, 3, true, 252}, {6, 18, true, 0}, {10, 10, true, 126}, {6, 10, false, 126}}},
      // (6, 9) and (6, 10) are junctions side by side: both are plain ridge
      // before any trace, so the short pieces at (4, 10) and (8, 9) run on
      // through them and are candidates, pointing up-left and down-left.
      {"junctions side by side are plain ridge before the traces",
       {"....................", "....................", "....................", "....................",
        "..........#.........", "..........#.........", "...##############...", ".........#..........",
        ".........#..........", "....................", "...................."},
       Three, Four, Three, {},
       {{4, 10, true, 315}, {6, 3, true, 252}, {6, 16, true, 0}, {8, 9, true, 189}}},
      // A crossing at (7, 9) with a bifurcation beside it at (8, 10): both are
      // plain ridge before any trace, so every arm runs on through them and
      // its ending is a candidate.
      {"a crossing beside a bifurcation is plain ridge",
       {"....................", "....................", "....................", "....................",
        "......#.....#.......", ".......#...#........", "........#.#.........", ".........#..........",
        "........#.#######...", ".......#..#.........", "......#...#.........", "..........#.........",
        "..........#.........", "..........#.........", "....................", "...................."},
       Three, Four, Three, {},
       {{4, 6, true, 289}, {4, 12, true, 467}, {8, 16, true, 0}, {10, 6, true, 189}, {13, 10, true, 126}}},
      // The left arm ('o') goes after labelling, so (6, 9) is still labelled
      // a bifurcation with only its right and lower neighbours: judged again
      // it is the corner of a bent ridge, which the thinning rule deletes.
      {"a bifurcation that lost a branch is judged again",
       {"....................", "....................", "....................", "....................",
        "....................", "....................", "...oooooo########...", ".........#..........",
        ".........#..........", ".........#..........", ".........#..........", ".........#..........",
        "....................", "...................."},
       Three, Four, Three, {{6, 9}}, {{6, 16, true, 0}, {11, 9, true, 126}}},
  };
  for (const Case& c : cases) {
    for (const char* row : c.rows) ASSERT_EQ(std::string(row).size(), std::string(c.rows[0]).size()) << c.name;
    Skeleton s = FromRows(c.rows);
    for (int i = 0; i < s.W * s.H; ++i) s.on[i] = c.rows[i / s.W][i % s.W] != '.';
    LabelSkeleton(s);
    // 'o' pixels are erased after labelling, their neighbours' labels left as they were.
    for (int i = 0; i < s.W * s.H; ++i)
      if (c.rows[i / s.W][i % s.W] == 'o') s.Erase(i);
    std::set<std::pair<int, int>> expected;
    for (const auto& pixel : SetPixels(s))
      if (!c.erased.count(pixel)) expected.insert(pixel);
    const std::vector<MinutiaCandidate> found = CleanSkeleton(s, {c.spur, c.ending, c.bifurcation}, 498);
    std::vector<CandidateAt> candidates;
    for (const MinutiaCandidate& m : found)
      if (!m.drop) candidates.push_back({m.y, m.x, m.ending, m.rough});
    EXPECT_EQ(SetPixels(s), expected) << c.name;
    EXPECT_EQ(candidates, c.candidates) << c.name;
  }
}

}  // namespace
}  // namespace hollis

namespace hollis {
namespace {

// The smallest crops the working geometry may ask for run the whole pipeline.
// One thread's working memory through a run of geometries: the block of every
// pixel follows each call's size and resolution, also when only one changes.
TEST(Pipeline, BlockOfEveryPixelFollowsTheGeometry) {
  struct Case {
    int width, height, resolution;
  };
  const Case cases[] = {{60, 48, 500}, {60, 48, 500}, {60, 48, 300}, {61, 48, 300}, {61, 50, 300}, {61, 50, 500}};
  Work w;
  for (const Case& c : cases) {
    w.Begin(c.width, c.height, c.resolution, 0);
    ASSERT_EQ(w.blockOf.size(), size_t(c.width) * c.height);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) wrong += w.blockOf[size_t(y) * c.width + x] != w.grid.At(y, x);
    EXPECT_EQ(wrong, 0) << c.width << " x " << c.height << " at " << c.resolution << " dpi";
  }
}

// A 256 x 300 image at 500 dpi of slanted stripes.
std::vector<uint8_t> StripesImage() {
  std::vector<uint8_t> pixels(256 * 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 256; ++x) pixels[y * 256 + x] = uint8_t((x * 5 + y * 3) % 16 < 8 ? 40 : 200);
  return pixels;
}

int RunOnStripes(const std::vector<uint8_t>& pixels, const PipelineParams& params, BlockCounts& blocks) {
  uint8_t descriptor[32] = {};
  const uint16_t geometry[3] = {256, 300, 500};
  std::memcpy(descriptor, geometry, sizeof geometry);
  std::vector<uint8_t> minutiae(kMinutiaeBufferBytes);
  uint8_t histogram[16];
  return RunPipeline(descriptor, pixels.data(), minutiae.data(), histogram, blocks, params);
}

TEST(Pipeline, SmallWorkingCropsRunThrough) {
  struct Case {
    int height, width, blocks;  // 12-pixel blocks of the crop
  };
  const Case cases[] = {{12, 12, 1}, {12, 300, 21}, {50, 13, 4}, {300, 256, 25 * 21}};
  const std::vector<uint8_t> pixels = StripesImage();
  for (const Case& c : cases) {
    BlockCounts blocks;
    PipelineParams params;
    params.workingResolution = 500;
    params.workingHeight = c.height;
    params.workingWidth = c.width;
    const int n = RunOnStripes(pixels, params, blocks);
    EXPECT_GE(n, 0) << c.height << " x " << c.width;
    EXPECT_LE(n, 126) << c.height << " x " << c.width;
    EXPECT_EQ(blocks.total, c.blocks) << c.height << " x " << c.width;
  }
}

// The pipeline works on its own copy of the pixels whatever the copy flag says.
TEST(Pipeline, TheCallersPixelsAreNeverOverwritten) {
  std::vector<uint8_t> pixels = StripesImage();
  const std::vector<uint8_t> before = pixels;
  for (const bool copy : {false, true}) {
    BlockCounts blocks;
    PipelineParams params;
    params.copy = copy;
    EXPECT_GE(RunOnStripes(pixels, params, blocks), 0) << "copy flag " << copy;
    EXPECT_GT(blocks.foreground, 0) << "copy flag " << copy;
    EXPECT_EQ(pixels, before) << "copy flag " << copy;
  }
}

// Entry 0 of the minutiae buffer is the centre of the image the stages
// worked on, in its own pixels, whatever its resolution; the minutiae after it
// are given at 500 dpi.
TEST(Pipeline, CentreEntryIsTheWorkingImagesCentre) {
  struct Case {
    const char* name;
    int width, height, resolution, sizeSelector;
    int16_t row, column;
  };
  const Case cases[] = {{"500 dpi", 256, 300, 500, 0, 150, 128},
                        {"250 dpi", 256, 300, 250, 0, 150, 128},
                        {"resampled to 300 dpi", 300, 300, 500, 2, 90, 90}};
  std::vector<uint8_t> pixels(300 * 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) pixels[y * 300 + x] = uint8_t((x * 5 + y * 3) % 16 < 8 ? 40 : 200);
  for (const Case& c : cases) {
    std::vector<uint8_t> image(size_t(c.width) * c.height);
    for (int y = 0; y < c.height; ++y) std::copy_n(&pixels[y * 300], c.width, &image[size_t(y) * c.width]);
    uint8_t descriptor[32] = {};
    const uint16_t geometry[3] = {uint16_t(c.width), uint16_t(c.height), uint16_t(c.resolution)};
    std::memcpy(descriptor, geometry, sizeof geometry);
    std::vector<uint8_t> minutiae(kMinutiaeBufferBytes);
    uint8_t histogram[16];
    BlockCounts blocks;
    PipelineParams params;
    params.sizeSelector = c.sizeSelector;
    ASSERT_GE(RunPipeline(descriptor, image.data(), minutiae.data(), histogram, blocks, params), 0) << c.name;
    int16_t centre[3];
    std::memcpy(centre, minutiae.data(), sizeof centre);
    EXPECT_EQ(centre[0], c.row) << c.name;
    EXPECT_EQ(centre[1], c.column) << c.name;
    EXPECT_EQ(centre[2], 126) << c.name;
    EXPECT_EQ(minutiae[6], 4) << c.name;
  }
}

}  // namespace
}  // namespace hollis
