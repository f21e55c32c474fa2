// Slice stitching: swipes cut from a sample print are put together again
// row for row, in both directions, at changing speeds, with a resting
// finger, a sideways drift and a slice that matches nothing; the merged
// image never outgrows its buffer; the fit into the sensor's image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "prints.h"
#include "stitch.h"

namespace hollis {
namespace {

constexpr int kW = 192, kH = 16;

struct Swipe {
  std::vector<uint8_t> slices;
  int rows = 0;  // rows of the print the swipe covers, from `top`
  int count() const { return int(slices.size() / (kW * kH)); }
};

// Slices of `print` over the rows [top, top + covered): moving down each
// slice's new rows come at its bottom, moving up at its top. `steps` are the
// rows moved between slices (0: the finger rests); `lefts` each slice's first column.
Swipe Cut(const PrintImage& print, int top, const std::vector<int>& steps, bool down, const std::vector<int>& lefts) {
  Swipe s;
  s.rows = kH + std::accumulate(steps.begin(), steps.end(), 0);
  const int w = print.record.width;
  int moved = 0;
  for (size_t i = 0; i <= steps.size(); ++i) {
    if (i > 0) moved += steps[i - 1];
    const int first = down ? top + moved : top + s.rows - kH - moved;
    const int left = lefts[std::min(i, lefts.size() - 1)];
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) s.slices.push_back(print.pixels[size_t(first + r) * w + left + c]);
  }
  return s;
}

struct Merged {
  int result = -1, width = 0, height = 0;
  std::vector<uint8_t> pixels;
  StitchContext context;
};

Merged Merge(const Swipe& swipe, int capacity = 980000) {
  Merged m;
  const StitchConfig config = Aes2501StitchConfig();
  StitchReset(m.context, &config);
  m.pixels.assign(size_t(capacity), 0);
  if (StitchAddSlices(m.context, swipe.slices.data(), swipe.count()) == kStitchFailed) return m;
  m.result = StitchMerge(m.context, m.pixels.data(), capacity, &m.width, &m.height);
  return m;
}

// Rows of the merged image that differ from the print's rows from `top` at column `left`.
int WrongRows(const Merged& m, const PrintImage& print, int top, int left, int rows) {
  int wrong = 0;
  for (int y = 0; y < rows; ++y)
    wrong += std::memcmp(m.pixels.data() + size_t(y) * m.width,
                         print.pixels.data() + size_t(top + y) * print.record.width + left, kW) != 0;
  return wrong;
}

TEST(Stitch, ResetPutsValuesOutOfRangeBack) {
  StitchContext c;
  StitchConfig config = Aes2501StitchConfig();
  StitchReset(c, &config);
  EXPECT_EQ(c.config.rowLimit, 210);  // the sensor's 100 lies outside 10..40
  EXPECT_EQ(c.config.sliceBytes, 3072);
  config.sliceHeight = 4;
  config.maxShift = 9;
  config.voteBias = 11;
  config.stillLimit = 5;
  config.maxSlices = 5000;
  config.badMatchLevel = 256;
  config.lastCol = 500;
  StitchReset(c, &config);
  EXPECT_EQ(c.config.sliceHeight, 8);
  EXPECT_EQ(c.config.sliceBytes, 8 * 192);
  EXPECT_EQ(c.config.maxShift, 1);
  EXPECT_EQ(c.config.voteBias, 8);
  EXPECT_EQ(c.config.stillLimit, 35);
  EXPECT_EQ(c.config.maxSlices, 800);
  EXPECT_EQ(c.config.badMatchLevel, 72);
  EXPECT_EQ(c.config.lastCol, 185);
  // Rows are never read past a small slice.
  EXPECT_LT(c.config.lastRow, c.config.sliceHeight);
  EXPECT_LT(c.config.downRefRow, c.config.sliceHeight);
}

// The stitch reports its failures on the standard output.
TEST(Stitch, FailuresAreReportedOnTheStandardOutput) {
  StitchContext c;
  StitchConfig config = Aes2501StitchConfig();
  config.allowUnknownDirection = 0;
  StitchReset(c, &config);
  testing::internal::CaptureStdout();
  EXPECT_EQ(StitchOverlapStep(c), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No frames to be processed!\n");
  // Two uniform slices vote for no direction, which this configuration refuses.
  const std::vector<uint8_t> uniform(2 * size_t(c.config.sliceBytes), 128);
  testing::internal::CaptureStdout();
  EXPECT_EQ(StitchAddSlices(c, uniform.data(), 2), kStitchFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The direction is unknown!\nFailed to vote the direction!\nFailed to check overlapping!\n");
}

TEST(Stitch, SwipesAreRebuiltRowForRow) {
  const PrintImage print = LoadPrint("DB1_B", "101_1");
  struct Case {
    const char* name;
    bool down;
    std::vector<int> steps;
    int direction, flip;
  };
  const std::vector<int> changing = {2, 3, 5, 8, 13, 4, 1, 1, 6, 3, 2, 9, 7, 3, 3, 10, 2, 4, 5, 6};
  std::vector<int> long_(60, 4), resting(changing);
  resting.insert(resting.begin(), 5, 0);
  resting.insert(resting.end(), 40, 0);
  const Case cases[] = {
      {"down, steady", true, long_, kDirectionDown, 1},
      {"up, steady", false, long_, kDirectionUp, -1},
      {"down, changing speed", true, changing, kDirectionDown, 1},
      {"up, changing speed", false, changing, kDirectionUp, -1},
      {"down, resting before and after", true, resting, kDirectionDown, 1},
  };
  for (const Case& c : cases) {
    const int top = 40, left = 98;
    const Swipe swipe = Cut(print, top, c.steps, c.down, {left});
    const Merged m = Merge(swipe);
    ASSERT_EQ(m.result, 0) << c.name;
    EXPECT_EQ(m.context.direction, c.direction) << c.name;
    EXPECT_EQ(m.width, kW) << c.name;
    EXPECT_EQ(m.height, swipe.rows) << c.name;
    EXPECT_EQ(WrongRows(m, print, top, left, m.height), 0) << c.name;

    std::vector<uint8_t> out(600000);
    int w = 0, h = 0, flip = 0;
    Stitcher stitcher;
    ASSERT_EQ(stitcher.StitchImage(swipe.slices.data(), swipe.count(), out.data(), int(out.size()), &w, &h, &flip), 0);
    EXPECT_EQ(flip, c.flip) << c.name;
    EXPECT_EQ(h, swipe.rows) << c.name;
  }
  // A finger resting long enough ends the swipe.
  std::vector<int> still(40, 0);
  const Swipe rest = Cut(print, 100, still, true, {98});
  StitchContext context;
  const StitchConfig config = Aes2501StitchConfig();
  StitchReset(context, &config);
  EXPECT_EQ(StitchAddSlices(context, rest.slices.data(), 2), kStitchGoing);
  EXPECT_EQ(context.still, 1);  // the second of two identical slices is dropped
  EXPECT_EQ(StitchAddSlices(context, rest.slices.data(), 31), kStitchStill);
  EXPECT_EQ(context.kept.size(), 1u);
}

TEST(Stitch, SidewaysDriftIsFollowed) {
  const PrintImage print = LoadPrint("DB1_B", "102_3");
  const std::vector<int> steps(50, 3);
  std::vector<int> lefts;
  for (int i = 0; i <= 50; ++i) lefts.push_back(80 + i / 3);  // one column to the right every third slice
  const Swipe swipe = Cut(print, 30, steps, false, lefts);
  const Merged m = Merge(swipe);
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(m.height, swipe.rows);
  EXPECT_GE(m.width, kW + 16);
  // Every placed pixel lies where the print has it; the rest is white.
  int wrong = 0, placed = 0;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const uint8_t v = m.pixels[size_t(y) * m.width + x];
      const int px = 80 + x;
      const uint8_t want = px < print.record.width ? print.pixels[size_t(30 + y) * print.record.width + px] : 255;
      if (v == want) ++placed;
      else if (v != 255) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(placed, m.height * kW);
}

TEST(Stitch, ASliceThatMatchesNothingSplitsTheSwipe) {
  const PrintImage print = LoadPrint("DB1_B", "101_1");
  // 30 slices, a black one, then 10 more: the longer part is kept.
  const std::vector<int> steps(40, 4);
  Swipe swipe = Cut(print, 40, steps, true, {98});
  std::fill_n(swipe.slices.begin() + 30 * kW * kH, kW * kH, 0);
  const Merged m = Merge(swipe);
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(m.height, kH + 29 * 4);
  EXPECT_EQ(WrongRows(m, print, 40, 98, m.height), 0);
}

TEST(Stitch, TheMergedImageNeverOutgrowsItsBuffer) {
  const PrintImage print = LoadPrint("DB1_B", "101_1");
  const std::vector<int> steps(70, 4);
  const Swipe swipe = Cut(print, 20, steps, true, {98});
  for (int capacity : {192 * 100, 192 * 100 + 191, 192 * 16}) {
    Merged m;
    StitchContext& c = m.context;
    const StitchConfig config = Aes2501StitchConfig();
    StitchReset(c, &config);
    std::vector<uint8_t> buffer(size_t(capacity) + 64, 0xA5);
    ASSERT_NE(StitchAddSlices(c, swipe.slices.data(), swipe.count()), kStitchFailed);
    ASSERT_EQ(StitchMerge(c, buffer.data(), capacity, &m.width, &m.height), 0) << capacity;
    EXPECT_LE(m.width * m.height, capacity);
    EXPECT_GE(m.height, capacity / kW - 4);  // ends with the last slice that fits
    EXPECT_EQ(std::count(buffer.begin() + capacity, buffer.end(), 0xA5), 64);
    m.pixels.assign(buffer.begin(), buffer.begin() + capacity);
    EXPECT_EQ(WrongRows(m, print, 20, 98, m.height), 0);
  }
  // Not even one slice fits.
  StitchContext c;
  const StitchConfig config = Aes2501StitchConfig();
  StitchReset(c, &config);
  std::vector<uint8_t> small(1000);
  int w = 0, h = 0;
  ASSERT_NE(StitchAddSlices(c, swipe.slices.data(), 3), kStitchFailed);
  EXPECT_EQ(StitchMerge(c, small.data(), int(small.size()), &w, &h), -1);
  EXPECT_EQ(w * h, 0);
  // Past maxSlices every slice is still taken, and the answer says the count is reached.
  std::vector<uint8_t> many(size_t(900) * kW * kH, 128);
  StitchReset(c, &config);
  EXPECT_EQ(StitchAddSlices(c, many.data(), 900), kStitchFull);
  EXPECT_EQ(c.count, 900);
  EXPECT_EQ(c.processed, 900);
}

// A pair votes by the offset of its cheaper direction: positive for down,
// negative for up, whichever direction measured it.
TEST(Stitch, APairVotesByTheSignOfItsCheaperOffset) {
  StitchConfig config = Aes2501StitchConfig();
  config.downRefRow = 3;  // a reference row above the candidate rows: moving down can measure a negative offset
  StitchContext c;
  StitchReset(c, &config);
  uint32_t state = 11;
  auto next = [&] { return uint8_t((state = state * 1664525u + 1013904223u) >> 24); };
  std::vector<uint8_t> slices(2 * size_t(kW) * kH);
  for (auto& p : slices) p = next();
  uint8_t* previous = slices.data();
  uint8_t* following = slices.data() + kW * kH;
  std::memcpy(following + 10 * kW, previous + 3 * kW, kW);  // down: row 3 shows again at row 10, offset -7
  ASSERT_EQ(StitchAddSlices(c, slices.data(), 2), kStitchGoing);
  EXPECT_LT(c.downCosts[0], c.upCosts[0]);
  EXPECT_EQ(c.downOffsets[0], -7);
  EXPECT_EQ(c.upVotes, 1);
  EXPECT_EQ(c.downVotes, 0);
  EXPECT_EQ(c.direction, kDirectionUp);
}

// Votes that tie leave the direction undetermined; such a swipe is matched
// as the merge places it, moving down, and comes back row for row.
TEST(Stitch, ASwipeOfUndeterminedDirectionIsMatchedAsItIsPlaced) {
  const PrintImage print = LoadPrint("DB1_B", "101_1");
  // Two moving pairs vote down; 20 slices give the up count a bonus of (20 / 20) x 5 / 2 = 2; the resting pairs do not vote.
  std::vector<int> steps = {3, 3};
  steps.insert(steps.end(), 17, 0);
  const Swipe swipe = Cut(print, 60, steps, true, {98});
  const Merged m = Merge(swipe);
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(m.context.downVotes, 2);
  EXPECT_EQ(m.context.direction, kDirectionUnknown);
  EXPECT_EQ(m.height, swipe.rows);
  EXPECT_EQ(WrongRows(m, print, 60, 98, m.height), 0);
}

// Slices are outside bytes: any content, any count, any buffer gives an
// image inside its buffer or a clean failure.
TEST(Stitch, AnySlicesStayInsideTheirBuffers) {
  uint32_t state = 7;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  Stitcher stitcher;
  std::vector<uint8_t> target(224 * 400);
  for (int round = 0; round < 60; ++round) {
    const int n = int(next() % 260);
    std::vector<uint8_t> slices(size_t(n) * kW * kH);
    const int kind = round % 3;
    for (size_t i = 0; i < slices.size(); ++i)
      slices[i] = kind == 0 ? uint8_t(next()) : kind == 1 ? uint8_t((i / kW) % 7 * 30) : uint8_t(i % 3 ? 255 : 0);
    const int capacity = int(next() % 700000);
    std::vector<uint8_t> out(size_t(capacity) + 16, 0xA5);
    int w = -1, h = -1, flip = 0;
    const int result = stitcher.StitchImage(slices.data(), n, out.data(), capacity, &w, &h, &flip);
    if (result == 0) {
      EXPECT_LE(int64_t(w) * h, capacity) << round;
      EXPECT_GT(w * h, 0) << round;
    } else {
      EXPECT_EQ(w * h, 0) << round;
    }
    EXPECT_EQ(std::count(out.end() - 16, out.end(), 0xA5), 16) << round;
    FormatToFixSize(out.data(), w, h, target.data(), 224, 400, flip);
  }
}

TEST(Stitch, FitIntoTheSensorImage) {
  std::vector<uint8_t> target(224 * 400);
  // A 208 x 380 image lands centred: 8 white columns each side, 10 white rows above and below.
  std::vector<uint8_t> source(208 * 380);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i % 200);
  FormatToFixSize(source.data(), 208, 380, target.data(), 224, 400, -1);
  EXPECT_EQ(target[10 * 224 + 7], 255);
  EXPECT_EQ(target[9 * 224 + 8], 255);
  EXPECT_EQ(target[10 * 224 + 8], source[0]);
  EXPECT_EQ(target[389 * 224 + 215], source.back());
  EXPECT_EQ(target[390 * 224 + 215], 255);
  // A positive flip turns it by 180 degrees.
  std::vector<uint8_t> turned(224 * 400);
  FormatToFixSize(source.data(), 208, 380, turned.data(), 224, 400, 1);
  EXPECT_TRUE(std::equal(target.begin(), target.end(), turned.rbegin()));
  // A taller image keeps its print rows; white rows around the print are cut.
  std::vector<uint8_t> tall(192 * 700, 255);
  for (int y = 100; y < 600; ++y)
    for (int x = 0; x < 192; ++x) tall[size_t(y) * 192 + x] = uint8_t(y % 100);
  FormatToFixSize(tall.data(), 192, 700, target.data(), 224, 400, -1);
  // The print's rows run from the first dark one up to the last one, that one
  // not included: 499 rows from row 100, of which the middle 400 are kept.
  EXPECT_EQ(target[16], tall[size_t(149) * 192]);
  EXPECT_EQ(target[399 * 224 + 16], tall[size_t(548) * 192]);
  // A single dark row is first and last print row at once, and dark rows only
  // at the edges (0 and 699) make the last (0) lie above the first (699): no
  // rows are kept.
  for (const std::vector<int>& dark : {std::vector<int>{200}, std::vector<int>{0, 699}}) {
    std::vector<uint8_t> lines(192 * 700, 230);
    for (int y : dark) std::fill_n(lines.begin() + y * 192, 192, 0);
    FormatToFixSize(lines.data(), 192, 700, target.data(), 224, 400, -1);
    EXPECT_EQ(std::count(target.begin(), target.end(), 255), 224 * 400) << "dark row " << dark[0];
  }
  // Nothing stitched: all white.
  FormatToFixSize(nullptr, 0, 0, target.data(), 224, 400, 1);
  EXPECT_EQ(std::count(target.begin(), target.end(), 255), 224 * 400);
}

}  // namespace
}  // namespace hollis
