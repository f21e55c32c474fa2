// Stages of the current extractor on small drawn fixtures.
#include <gtest/gtest.h>

#include <algorithm>

#include "ext/candidates.h"
#include "ext/minutia_direction.h"
#include "ext/repair.h"
#include "ext/ridge_filters.h"
#include "ext/segmentation.h"
#include "ext/settings.h"
#include "ext/thinning.h"
#include "stage_fixtures.h"

namespace ridge::ext {
namespace {

using testing::At;
using testing::CountSet;
using testing::HLine;
using testing::VLine;

TEST(SensorMode, FromFlagWords) {
  struct Case {
    int flags, mode;
  };
  // The cases set the order of precedence. 0x02 beats 0x04 (0x06 gives 2), and 0x04 beats 0x200
  // (0x204 gives 4). 0x200 alone gives 512, and unknown or zero flags give 0.
  const Case cases[] = {{0x02, 2}, {0x04, 4}, {0x06, 2}, {0x200, 512}, {0x204, 4}, {0x400, 0}, {0, 0}, {0x10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(SensorModeOf(c.flags), c.mode);
  }
}

TEST(Thinning, ThickBarBecomesOnePixelAndLonePixelsGo) {
  Plane ridges;
  // A three-row bar from x 10 to 60, and one lone pixel at (100, 100) that must vanish.
  for (int y = 20; y <= 22; ++y) HLine(ridges, 10, 60, y);
  ridges.at(100, 100) = 1;
  const Plane skeleton = Thin(ridges);
  EXPECT_EQ(skeleton.at(100, 100), 0);
  // Four columns at each end of the bar are left out. In the middle, each column's window of rows
  // 15 to 27 must hold exactly one skeleton pixel.
  for (int x = 14; x <= 56; ++x) {
    SCOPED_TRACE(x);
    int column = 0;
    for (int y = 15; y <= 27; ++y) column += skeleton.at(x, y);
    EXPECT_EQ(column, 1);
  }
}

TEST(Candidates, DetectionStopsAtTheThousandth) {
  Plane s;
  // Every second row from 10 to 38 holds two-pixel dashes of value 5, three pixels apart. That is
  // 84 dashes per row over 15 rows, or 2520 dash ends, far more than 1000.
  for (int y = 10; y < 40; y += 2)
    for (int x = 2; x + 1 < 254; x += 3) HLine(s, x, x + 1, y, 5);
  const CandidateList list = DetectCandidates(s);
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  }));
  const Candidate& last = list.back();
  // The pixel taken as the last candidate must now hold 3 instead of the drawn 5.
  EXPECT_EQ(s.at(last.x, last.y), 3);
  // The next dash after the last candidate was never visited.
  const int nextX = last.x + 2;
  EXPECT_EQ(s.at(nextX, last.y), 5);
}

// A horizontal ridge with a vertical spur of `length` pixels (its end
// included) above x = 70, and an isolated 6-pixel piece.
Plane SpurFixture(int length) {
  Plane s;
  HLine(s, 20, 120, 100);
  VLine(s, 70, 100 - length, 99);
  // This piece has no branch, and the test expects it to be removed entirely.
  HLine(s, 150, 155, 50);
  return s;
}

TEST(ShortBranches, SpursUpToTheLimitGoWithTheirPiece) {
  struct Case {
    int length;
    bool removed;
  };
  // A 9-pixel spur is removed and a 10-pixel one is kept, which puts the limit between them.
  for (const Case& c : {Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(c.length);
    Plane s = SpurFixture(c.length);
    CandidateList list = DetectCandidates(s);
    // Success is 0; s and list are changed in place.
    ASSERT_EQ(0, RemoveShortBranches(s, list));
    for (int y = 100 - c.length; y <= 99; ++y) EXPECT_EQ(s.at(70, y) != 0, !c.removed) << y;
    for (int x = 20; x <= 120; ++x) EXPECT_NE(s.at(x, 100), 0) << x;
    for (int x = 150; x <= 155; ++x) EXPECT_EQ(s.at(x, 50), 0) << x;
  }
}

TEST(ShortBranches, EndingNearABifurcationGoesAndTheBifurcationStays) {
  Plane s;
  HLine(s, 20, 120, 100);
  VLine(s, 70, 93, 99);  // an ending 7 pixels from the ridge
  CandidateList list = DetectCandidates(s);
  // The ending's pixels at x 70 go, while the ridge pixel (70, 100) where it joined stays set.
  ASSERT_EQ(0, RemoveShortBranches(s, list));
  for (int y = 93; y <= 99; ++y) EXPECT_EQ(s.at(70, y), 0) << y;
  EXPECT_NE(s.at(70, 100), 0);
}

TEST(ShortBranches, TooFewCandidatesFail) {
  Plane s;
  HLine(s, 20, 120, 100);
  CandidateList list = DetectCandidates(s);
  // A single straight ridge gives only its two endings. That is too few for this stage, so it
  // returns an error code instead of 0.
  EXPECT_EQ(RemoveShortBranches(s, list), -1061);
}

TEST(EdgeBlocks, CandidatesInTheOuterForegroundBlocksGo) {
  BlockMap dirs;
  // Blocks are 8 x 8 pixels, and the foreground covers block columns 4 to 25 and block rows 5 to
  // 20.
  for (auto& v : dirs.v) v = kBackground;
  for (int by = 5; by <= 20; ++by)
    for (int bx = 4; bx <= 25; ++bx) dirs.at(bx, by) = 2;
  // Four candidates fall in the outermost foreground blocks (column 4 or 25, row 5 or 20) and go.
  // (40, 80) lies in block (5, 10) and (80, 96) in block (10, 12); both are inner blocks and stay,
  // in order.
  CandidateList list = {At(4 * 8 + 3, 10 * 8), At(5 * 8, 10 * 8), At(25 * 8 + 7, 12 * 8), At(10 * 8, 5 * 8 + 1),
                        At(10 * 8, 20 * 8 + 7), At(10 * 8, 12 * 8)};
  RemoveEdgeBlockCandidates(dirs, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].x, 40);
  EXPECT_EQ(list[1].y, 96);
}

TEST(Repair, CrowdedCandidatesKeepOnlyTheLast) {
  Plane s;
  // Three vertical lines at x 50, 55 and 60. Their top candidates lie five pixels apart on both
  // axes.
  for (int k = 0; k < 3; ++k) VLine(s, 50 + 5 * k, 50 + 5 * k, 80 + 5 * k);
  CandidateList list = {At(50, 50), At(55, 55), At(60, 60)};
  RepairSkeleton(s, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].x, 60);
  // Afterwards the plane must hold only 0 and 1.
  for (uint8_t v : s.px) ASSERT_LE(v, 1);
}

TEST(Repair, FacingEndingsAreJoinedAndParallelOnesAreNot) {
  Plane s;
  HLine(s, 30, 60, 100);
  HLine(s, 71, 100, 100);  // faces the first across a 10-pixel gap
  HLine(s, 30, 60, 150);
  HLine(s, 30, 60, 160);  // parallel to the one above
  // (60, 100) and (71, 100) face each other. They are joined through x 61 to 70 and both leave the
  // list, while the two parallel endings stay.
  CandidateList list = {At(60, 100), At(71, 100), At(60, 150), At(60, 160)};
  RepairSkeleton(s, list);
  for (int x = 60; x <= 71; ++x) EXPECT_EQ(s.at(x, 100), 1) << x;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].y, 150);
  EXPECT_EQ(list[1].y, 160);
}

TEST(Repair, ALoopBetweenTwoBifurcationsBecomesAStraightSegment) {
  Plane s;
  HLine(s, 50, 80, 100);
  HLine(s, 95, 130, 100);
  // Two branches leave (80, 100) and meet again at (95, 100).
  for (int dy : {-1, 1}) {
    for (int k = 1; k <= 3; ++k) s.at(80 + k, 100 + dy * k) = 1;
    HLine(s, 84, 92, 100 + 3 * dy);
    s.at(93, 100 + 2 * dy) = 1;
    s.at(94, 100 + dy) = 1;
  }
  CandidateList list = {At(80, 100), At(95, 100)};
  RepairSkeleton(s, list);
  EXPECT_TRUE(list.empty());
  for (int x = 50; x <= 130; ++x) EXPECT_EQ(s.at(x, 100), 1) << x;
  // Rows 97 to 99 and 101 to 103 must be empty from x 81 to 94. Both arms of the loop are erased,
  // and only the straight row 100 is left.
  for (int x = 81; x <= 94; ++x) EXPECT_EQ(s.at(x, 97) + s.at(x, 98) + s.at(x, 99) + s.at(x, 101) + s.at(x, 102) + s.at(x, 103), 0) << x;
}

TEST(Repair, ABridgeFromAStraightRidgeToAnotherBifurcationIsCut) {
  Plane s;
  HLine(s, 40, 120, 100);
  HLine(s, 40, 120, 111);
  VLine(s, 80, 101, 110);  // the bridge, from (80, 100) to (80, 111)
  CandidateList list = {At(80, 100), At(80, 111)};
  // Both bifurcations leave the list and the bridge pixels go, while both horizontal ridges stay
  // whole.
  RepairSkeleton(s, list);
  EXPECT_TRUE(list.empty());
  for (int y = 101; y <= 110; ++y) EXPECT_EQ(s.at(80, y), 0) << y;
  for (int x = 40; x <= 120; ++x) EXPECT_EQ(s.at(x, 100) + s.at(x, 111), 2) << x;
}

TEST(Repair, AnEndingPointingAtARidgeIsConnectedWithinItsCone) {
  struct Case {
    const char* name;
    int ridgeX;  // a vertical ridge ahead of the ending at (100, 100)
    bool joined;
  };
  // A ridge six pixels ahead of the ending is joined. One at x 110 lies outside the searched
  // window and is not.
  for (const Case& c : {Case{"six pixels on", 106, true}, Case{"beyond the window", 110, false}}) {
    SCOPED_TRACE(c.name);
    Plane s;
    HLine(s, 70, 100, 100);
    VLine(s, c.ridgeX, 80, 120);
    CandidateList list = {At(100, 100)};
    RepairSkeleton(s, list);
    EXPECT_EQ(list.size(), c.joined ? 0u : 1u);
    for (int x = 101; x < c.ridgeX; ++x) EXPECT_EQ(s.at(x, 100), c.joined ? 1 : 0) << x;
    // The filled path must run straight along row 100, with the diagonal neighbours before the
    // ridge left empty.
    EXPECT_EQ(s.at(c.ridgeX - 1, 99) + s.at(c.ridgeX - 1, 101), 0) << "only the pixel straight ahead";
  }
}

TEST(Direction, EndingsPointAlongTheirRidge) {
  Plane s;
  HLine(s, 40, 52, 40);    // ending at (40, 40), ridge to the right
  VLine(s, 100, 40, 52);   // ending at (100, 40), ridge downwards
  HLine(s, 148, 160, 40);  // ending at (160, 40), ridge to the left
  VLine(s, 200, 28, 40);   // ending at (200, 40), ridge upwards
  HLine(s, 5, 17, 100);    // ending 5 pixels from the left edge
  HLine(s, 4, 16, 200);    // ending 4 pixels from it
  CandidateList list = {At(40, 40), At(100, 40), At(160, 40), At(200, 40), At(5, 100), At(4, 200)};
  // Directions use 256 steps per turn with y growing downwards: right is 0, down 64, left 128 and
  // up 192.
  ASSERT_EQ(0, TraceDirections(s, list));
  // Only the ending at x 4 is dropped. The equal one at x 5 keeps direction 0, so five pixels from
  // the left edge is still close enough.
  ASSERT_EQ(list.size(), 5u);
  const int expected[] = {0, 64, 128, 192, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i].direction, expected[i]) << i;
  EXPECT_EQ(list[4].x, 5);
}

TEST(Direction, CandidateWithoutTracedBranchIsDropped) {
  Plane s;
  HLine(s, 40, 52, 40);
  VLine(s, 100, 40, 52);
  HLine(s, 148, 160, 40);
  VLine(s, 200, 28, 40);
  // A two-pixel stub: its only branch stops in the first step.
  HLine(s, 100, 101, 150);
  CandidateList list = {At(100, 150), At(40, 40), At(100, 40), At(160, 40), At(200, 40)};
  ASSERT_EQ(0, TraceDirections(s, list));
  // The stub's candidate goes and the rest move up, so list[0] becomes (40, 40).
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].x, 40);
}

TEST(Direction, BifurcationTakesTheBisectorOfTheClosestPair) {
  struct Case {
    int d[3];
    int expected;
  };
  // The two closest directions on the 256-step circle are averaged, whatever their order. For
  // {250, 6, 128}, 250 and 6 are 12 apart across 0, giving 0. For {0, 100, 200}, 200 and 0 are 56
  // apart, giving 200 + 28 = 228.
  const Case cases[] = {{{10, 20, 140}, 15}, {{250, 6, 128}, 0}, {{140, 10, 20}, 15}, {{0, 100, 200}, 228}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(BifurcationDirection(c.d), c.expected);
  }
}

TEST(Selection, KeepsTheSixtyNearestTheCentreInOrder) {
  CandidateList list;
  for (int i = 0; i < 75; ++i) list.push_back(At(10 + (i * 37) % 230, 10 + (i * 53) % 260));
  CandidateList expected = list;
  // Squared distance to (128, 144), the centre of the 256 x 288 working image.
  auto distance = [](const Candidate& c) { return (c.x - 128) * (c.x - 128) + (c.y - 144) * (c.y - 144); };
  std::vector<int> d;
  for (const Candidate& c : list) d.push_back(distance(c));
  std::vector<int> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  // The 60th smallest distance is the cut. Keeping every candidate at or below it, in input order,
  // gives the expected list, as long as no tie sits at the cut.
  const int cut = sorted[59];
  std::erase_if(expected, [&](const Candidate& c) { return distance(c) > cut; });
  ASSERT_EQ(expected.size(), 60u) << "fixture has no tie at the cut";
  ASSERT_EQ(0, SelectNearestCentre(list));
  ASSERT_EQ(list.size(), 60u);
  // The kept candidates must stay in input order, not be sorted by distance.
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(list[i].x, expected[i].x);
  CandidateList few = {At(1, 1), At(2, 2), At(3, 3)};
  // Three candidates are too few, so the call returns an error code.
  EXPECT_EQ(SelectNearestCentre(few), -1221);
}

TEST(Quality, LoneAndNeighbouredMinutiae) {
  CandidateList list = {At(50, 50), At(60, 50), At(150, 150), At(200, 30)};
  list[2].direction = 64;
  std::vector<MinutiaRecord> out;
  ASSERT_EQ(0, RateAndWrite(list, out));
  ASSERT_EQ(out.size(), 4u);
  // The two candidates ten pixels apart both get 170, while (150, 150), which has no close
  // neighbour, gets 255.
  EXPECT_EQ(out[0].quality, 170);
  EXPECT_EQ(out[1].quality, 170);
  EXPECT_EQ(out[2].quality, 255);
  // A working row of 50 is written as 56.
  EXPECT_EQ(out[0].y, 56) << "rows back in sensor-image coordinates";
  EXPECT_EQ(out[2].direction, 64);
  // 61 candidates, one more than the 60 checked above, give an error code.
  CandidateList tooMany(61, At(5, 5));
  EXPECT_EQ(RateAndWrite(tooMany, out), -1261);
}

// Blocks with a 0/255 checkerboard have deviation 127; the rest is white.
Plane TexturedBlocks(int firstColumn, int lastColumn) {
  Plane grey;
  std::fill(grey.px.begin(), grey.px.end(), 255);
  for (int y = 8; y < kH - 8; ++y)
    for (int x = firstColumn * 8; x < (lastColumn + 1) * 8; ++x) grey.at(x, y) = ((x + y) & 1) ? 0 : 255;
  return grey;
}

TEST(Segmentation, RowPassDropsTheOuterForegroundBlocks) {
  // Blocks 9 to 11 are textured, and after the row pass only the middle block 10 is foreground.
  const Plane grey = TexturedBlocks(9, 11);
  BlockMap mask;
  SegmentClassic(grey, 24, mask);
  for (int by = 3; by <= 32; ++by) {
    SCOPED_TRACE(by);
    EXPECT_EQ(mask.at(9, by), kBackground);
    EXPECT_EQ(mask.at(10, by), kForeground);
    EXPECT_EQ(mask.at(11, by), kBackground);
    EXPECT_EQ(mask.at(20, by), kBackground);
  }
  // Block row 0 covers the white rows 0 to 7, so it is background.
  EXPECT_EQ(mask.at(10, 0), kBackground);
}

TEST(Segmentation, ThresholdUsesItsLowByte) {
  const Plane grey = TexturedBlocks(5, 20);
  BlockMap low, high, wide;
  SegmentClassic(grey, 24, low);
  // 280 is 24 + 256, so its low byte is 24 and both masks come out equal.
  SegmentClassic(grey, 280, high);
  EXPECT_EQ(low.v, high.v);
  // 128 is above the textured blocks' 127, so no block reaches foreground.
  SegmentClassic(grey, 128, wide);  // above every deviation: all background
  for (uint8_t v : wide.v) EXPECT_NE(v, kForeground);
}

TEST(DiagonalLinks, IsolatedDiagonalPairsGo) {
  Plane b;
  b.at(10, 10) = b.at(11, 11) = 1;  // above-left and current
  b.at(31, 20) = b.at(30, 21) = 1;  // above and left
  b.at(50, 30) = b.at(51, 31) = b.at(51, 30) = 1;  // a third pixel in the window
  CleanDiagonalLinks(b);
  // Three pixels remain: both lone pairs are cleared and the three-pixel group stays whole.
  EXPECT_EQ(CountSet(b), 3);
  EXPECT_EQ(b.at(51, 30), 1);
}

}  // namespace
}  // namespace ridge::ext
