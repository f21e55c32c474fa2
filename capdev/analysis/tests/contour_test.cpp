#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "extract.h"
#include "matcher.h"
#include "test_support.h"

namespace capan {
namespace {


TEST(CapanContours, ShortOutlinesGiveNothingAndAreMarkedOne) {
  Image img(40, 40, 0);
  img.Fill(10, 8, 5, 3);  // crosses the scan row 9
  MinuCandidate c[8];
  EXPECT_EQ(minuTraceContours(img.rowsPtr(), 40, 40, c, 8), 0);
  EXPECT_EQ(img.at(10, 8), 1);
  EXPECT_EQ(img.at(14, 10), 1);
  EXPECT_EQ(img.at(12, 9), 255);  // inside the outline
}

TEST(CapanContours, BarEndsAreRidgeEndings) {
  Image img(120, 40, 0);
  img.Fill(20, 15, 60, 4);  // a straight ridge from x 20 to 79
  MinuCandidate c[8];
  const int n = minuTraceContours(img.rowsPtr(), 120, 40, c, 8);
  ASSERT_EQ(n, 2);
  std::vector<int> xs;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(c[i].type, 1);
    EXPECT_GE(c[i].y, 15);
    EXPECT_LE(c[i].y, 18);
    xs.push_back(c[i].x);
    // The angle runs along the bar.
    EXPECT_LT(std::fabs(std::sin(c[i].angle)), 0.2) << c[i].angle;
  }
  std::sort(xs.begin(), xs.end());
  EXPECT_LE(std::abs(xs[0] - 20), 1);
  EXPECT_LE(std::abs(xs[1] - 79), 1);
  // The trace stops at the caller's maximum.
  Image again(120, 40, 0);
  again.Fill(20, 15, 60, 4);
  EXPECT_EQ(minuTraceContours(again.rowsPtr(), 120, 40, c, 1), 1);
}

// One ridge that snakes down the image: horizontal runs 5 rows apart, joined
// at alternate ends. Its outline is one trace, with its two free ends at x 8.
void Serpentine(Image& img, int runs) {
  for (int k = 0; k < runs; ++k) {
    const int y = 8 + 5 * k;
    img.Fill(8, y, 240, 2);
    if (k + 1 < runs) img.Fill(k % 2 == 0 ? 246 : 8, y, 2, 7);
  }
}

// A short outline is closed into a ring, so the free end where its trace
// began is found; an outline longer than the trace holds is not, and its end
// where the trace began gives nothing.
TEST(CapanContours, OverlongOutlineHasNoWrapAround) {
  struct Case {
    const char* name;
    int runs;
    bool startEndFound;
  };
  const Case cases[] = {{"six runs", 6, true}, {"sixty-eight runs, over 17963 points", 68, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(256, 360, 0);
    Serpentine(img, c.runs);
    MinuCandidate cand[256];
    const int n = minuTraceContours(img.rowsPtr(), 256, 360, cand, 256);
    ASSERT_GT(n, 2);
    bool startEnd = false, lastEnd = false;
    for (int i = 0; i < n; ++i) {
      ASSERT_LT(cand[i].x, 256);
      ASSERT_LT(cand[i].y, 360);
      EXPECT_EQ(img.at(cand[i].x, cand[i].y), 2);  // on the traced outline
      if (cand[i].type == 1 && cand[i].x <= 9 && cand[i].y <= 9) startEnd = true;
      if (cand[i].type == 1 && cand[i].x <= 9 && cand[i].y >= 8 + 5 * (c.runs - 1)) lastEnd = true;
    }
    EXPECT_EQ(startEnd, c.startEndFound);
    EXPECT_TRUE(lastEnd);
  }
}

MinuCandidate Cand(int x, int y) {
  MinuCandidate c{};
  c.x = static_cast<uint16_t>(x);
  c.y = static_cast<uint16_t>(y);
  c.type = 1;
  return c;
}

TEST(CapanContours, QualityGate) {
  Image grid(19, 26, 0);  // every block foreground
  auto spread = [](int n, int step) {
    std::vector<MinuCandidate> c;
    for (int i = 0; i < n; ++i) c.push_back(Cand(90 + (i % 10) * step, 130 + (i / 10) * step));
    return c;
  };
  std::vector<MinuCandidate> eight = spread(8, 20);
  EXPECT_EQ(minuQualityGate(eight.data(), 8, 24, grid.rowsPtr(), 19, 26, 256, 360), 0);
  EXPECT_EQ(minuQualityGate(eight.data(), 8, 25, grid.rowsPtr(), 19, 26, 256, 360), 1);
  std::vector<MinuCandidate> seven = spread(7, 20);
  EXPECT_EQ(minuQualityGate(seven.data(), 7, 90, grid.rowsPtr(), 19, 26, 256, 360), 0);
  // 86 candidates and q 54: the spread score decides.
  std::vector<MinuCandidate> wide;
  for (int i = 0; i < 86; ++i) wide.push_back(Cand(10 + (i % 9) * 28, 10 + (i / 9) * 36));
  EXPECT_EQ(minuQualityGate(wide.data(), 86, 54, grid.rowsPtr(), 19, 26, 256, 360), 1);
  std::vector<MinuCandidate> packed = spread(86, 2);
  EXPECT_EQ(minuQualityGate(packed.data(), 86, 54, grid.rowsPtr(), 19, 26, 256, 360), 0);
  EXPECT_EQ(minuQualityGate(packed.data(), 86, 55, grid.rowsPtr(), 19, 26, 256, 360), 1);
  // Too little foreground.
  for (auto& v : grid.px) v = kBackground;
  EXPECT_EQ(minuQualityGate(eight.data(), 8, 90, grid.rowsPtr(), 19, 26, 256, 360), 0);
}

MinuRecord Rec(int x, int y, float angle = 0) {
  MinuRecord r{};
  r.x = static_cast<int16_t>(x);
  r.y = static_cast<int16_t>(y);
  r.type = 1;
  r.angle = angle;
  return r;
}

class CapanNeighbourTables : public FreshParams {
 protected:
  void SetUp() override {
    FreshParams::SetUp();
    matchSetThresholds(3);
  }
};

TEST_F(CapanNeighbourTables, SparseMinutiaeLookFurther) {
  struct Case {
    const char* name;
    int near;  // neighbours within 145 pixels
    int expected;
  };
  const Case cases[] = {{"ten near: rebuilt from 220 pixels", 10, 15}, {"eleven near: kept", 11, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MinuRecord> list = {Rec(0, 0)};
    for (int i = 0; i < c.near; ++i) list.push_back(Rec(static_cast<int>(120 * std::cos(i * 0.55)),
                                                          static_cast<int>(120 * std::sin(i * 0.55))));
    for (int i = 0; i < 10; ++i) list.push_back(Rec(static_cast<int>(190 * std::cos(i * 0.6 + 0.2)),
                                                     static_cast<int>(190 * std::sin(i * 0.6 + 0.2))));
    matchPrepareList(list.data(), static_cast<int>(list.size()), *algParams());
    EXPECT_EQ(list[0].neighCount, c.expected);
    for (int k = 1; k < list[0].neighCount; ++k) EXPECT_LE(list[0].neigh[k - 1].dist, list[0].neigh[k].dist);
  }
}

TEST_F(CapanNeighbourTables, TwoPartnerCellsNeedNoAssignment) {
  std::vector<MinuRecord> a = {Rec(100, 100), Rec(130, 100), Rec(100, 140)};
  std::vector<MinuRecord> b = a;
  matchPrepareList(a.data(), 3, *algParams());
  matchPrepareList(b.data(), 3, *algParams());
  NeighbourMatch nm;
  EXPECT_EQ(matchNeighbourhoods(a.data(), b.data(), a[0], b[0], *algParams(), nm), 2);
  EXPECT_EQ(nm.error, 0);
  EXPECT_EQ(nm.run, -1);
  EXPECT_EQ(nm.corr[0], -1);
  // No neighbours on either side counts as one match; on one side as none.
  MinuRecord lone = Rec(5, 5);
  EXPECT_EQ(matchNeighbourhoods(a.data(), b.data(), lone, lone, *algParams(), nm), 1);
  EXPECT_EQ(matchNeighbourhoods(a.data(), b.data(), lone, b[0], *algParams(), nm), 0);
}

TEST_F(CapanNeighbourTables, IdenticalTablesMatchEveryNeighbour) {
  std::vector<MinuRecord> a = {Rec(100, 100, 0.3f), Rec(130, 104, 1.0f), Rec(96, 140, -0.5f), Rec(60, 90, 2.0f),
                               Rec(120, 60, -2.5f)};
  std::vector<MinuRecord> b = a;
  matchPrepareList(a.data(), 5, *algParams());
  matchPrepareList(b.data(), 5, *algParams());
  NeighbourMatch nm;
  EXPECT_EQ(matchNeighbourhoods(a.data(), b.data(), a[0], b[0], *algParams(), nm), 4);
  EXPECT_EQ(nm.error, 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(nm.corr[k], a[0].neigh[k].index);
  EXPECT_GE(nm.run, 1);
}

// The same minutiae with every direction turned by 7 units across the half
// turn (250 units becomes -255): the neighbours' angle differences are taken
// round the circle, so every neighbour still pairs, in every code.
TEST_F(CapanNeighbourTables, AnglesAcrossTheHalfTurnStillPair) {
  const int units[5] = {250, 252, 248, 254, 251};
  const int pos[5][2] = {{100, 100}, {130, 104}, {96, 140}, {60, 90}, {120, 60}};
  auto turned = [&](int by) {
    std::vector<MinuRecord> list;
    for (int i = 0; i < 5; ++i) {
      int u = units[i] + by;
      if (u > 255) u -= 512;
      list.push_back(Rec(pos[i][0], pos[i][1], static_cast<float>(u * kRadiansPerUnit)));
    }
    matchPrepareList(list.data(), 5, *algParams());
    return list;
  };
  std::vector<MinuRecord> a = turned(0), b = turned(7);
  for (NeighbourCode code : {NeighbourCode::kPlain, NeighbourCode::kPortable, NeighbourCode::kAvx2}) {
    SCOPED_TRACE(static_cast<int>(code));
    NeighbourMatch nm;
    EXPECT_EQ(matchNeighbourhoodsWith(code, a.data(), b.data(), a[0], b[0], *algParams(), nm), 4);
  }
}

}  // namespace
}  // namespace capan
