// Junction repair on small skeleton fixtures (0 ridge, 255 background).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "context.h"
#include "ridge_trace.h"
#include "stages.h"

namespace clientengine {
namespace {

void Line(Image& n, int x0, int y0, int x1, int y1) {
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  for (int t = 0; t <= steps; ++t)
    n.at(x0 + ((x1 - x0) * t * 2 + (x1 >= x0 ? steps : -steps)) / (2 * std::max(steps, 1)),
         y0 + ((y1 - y0) * t * 2 + (y1 >= y0 ? steps : -steps)) / (2 * std::max(steps, 1))) = 0;
}

std::vector<Point> Junctions(const Image& n) {
  std::vector<Point> out;
  for (int y = 1; y < n.height - 1; ++y)
    for (int x = 1; x < n.width - 1; ++x)
      if (n.at(x, y) == 0 && CrossingNumber(n, x, y) == 3) out.push_back({x, y});
  return out;
}

// Three ridges meeting in a small triangle: the triangle becomes one junction
// joined to the three corners by straight lines.
TEST(JunctionRepair, SmallTriangleOfThreeJunctionsIsRedrawnAsOneJunction) {
  EngineContext c;
  BuildContext(c, 0, 256);
  Image n(100, 100, 255), m(100, 100, 0);
  const Point top{50, 44}, left{46, 50}, right{54, 50};
  Line(n, top.x, top.y, left.x, left.y);
  Line(n, top.x, top.y, right.x, right.y);
  Line(n, left.x, left.y, right.x, right.y);
  Line(n, 50, 10, top.x, top.y);
  Line(n, 20, 80, left.x, left.y);
  Line(n, 80, 80, right.x, right.y);
  ASSERT_EQ(Junctions(n).size(), 3u);

  RepairJunctions(n, m, c);

  const std::vector<Point> after = Junctions(n);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].x, 50);
  EXPECT_EQ(after[0].y, 48);
  for (int y = top.y; y <= after[0].y; ++y) EXPECT_EQ(n.at(50, y), 0) << y;
  EXPECT_EQ(n.at(50, 50), 255);  // the triangle's base is gone
  for (const Point p : {top, left, right}) EXPECT_EQ(n.at(p.x, p.y), 0);
  // The outer ridges are untouched.
  EXPECT_EQ(n.at(50, 20), 0);
  EXPECT_EQ(n.at(20, 80), 0);
  EXPECT_EQ(n.at(80, 80), 0);
}

// Two junctions joined by one short link and a long way round form no small
// cycle: nothing is redrawn.
TEST(JunctionRepair, LongCycleIsLeftAlone) {
  EngineContext c;
  BuildContext(c, 0, 256);
  Image n(100, 100, 255), m(100, 100, 0);
  Line(n, 30, 50, 70, 50);
  Line(n, 30, 50, 30, 30), Line(n, 30, 30, 70, 30), Line(n, 70, 30, 70, 50);
  Line(n, 30, 50, 30, 80), Line(n, 70, 50, 70, 80);
  const Image before = n;
  RepairJunctions(n, m, c);
  EXPECT_EQ(n.pixels, before.pixels);
}

// Two junctions on one straight ridge joined a second time by a short detour
// (a small loop): the detour, the longer way, is erased and the ridge runs on
// as one line. The detour lies once above (traced first) and once below
// (traced second) the ridge.
TEST(JunctionRepair, SmallLoopBetweenTwoJunctionsLosesItsLongerWay) {
  EngineContext c;
  BuildContext(c, 0, 256);
  struct Case {
    const char* name;
    int detourRow;
  };
  for (const Case& k : {Case{"detour above", 45}, Case{"detour below", 55}}) {
    SCOPED_TRACE(k.name);
    Image n(100, 100, 255), m(100, 100, 0);
    Line(n, 10, 50, 90, 50);
    Line(n, 44, 50, 44, k.detourRow), Line(n, 44, k.detourRow, 56, k.detourRow), Line(n, 56, k.detourRow, 56, 50);
    ASSERT_EQ(Junctions(n).size(), 2u);

    RepairJunctions(n, m, c);

    EXPECT_TRUE(Junctions(n).empty());
    for (int x = 10; x <= 90; ++x) EXPECT_EQ(n.at(x, 50), 0) << x;
    for (int x = 44; x <= 56; ++x) EXPECT_EQ(n.at(x, k.detourRow), 255) << x;
    const int inner = k.detourRow < 50 ? 49 : 51;
    EXPECT_EQ(n.at(44, inner), 255);
    EXPECT_EQ(n.at(56, inner), 255);
  }
}

// Two junctions joined by a short link. Both in Y shape (their branches 60, 80
// and 100 steps apart): the link is erased. Outer branches running on nearly in
// one direction (a crossing split in two): a link of at most 5 pixels loses all
// but its first and last pixel.
TEST(JunctionRepair, ShortLinksBetweenTwoJunctionsGoByTheirShape) {
  EngineContext c;
  BuildContext(c, 0, 256);
  {
    SCOPED_TRACE("Y shapes");
    Image n(100, 100, 255), m(100, 100, 0);
    Line(n, 40, 50, 50, 50);
    Line(n, 40, 50, 14, 65), Line(n, 40, 50, 25, 24);
    Line(n, 50, 50, 76, 65), Line(n, 50, 50, 65, 24);
    ASSERT_EQ(Junctions(n).size(), 2u);
    RepairJunctions(n, m, c);
    for (int x = 41; x <= 49; ++x) EXPECT_EQ(n.at(x, 50), 255) << x;
    EXPECT_EQ(n.at(40, 50), 0);
    EXPECT_EQ(n.at(50, 50), 0);
    EXPECT_TRUE(Junctions(n).empty());
  }
  {
    SCOPED_TRACE("a split crossing");
    Image n(100, 100, 255), m(100, 100, 0);
    Line(n, 45, 50, 49, 50);
    Line(n, 45, 50, 43, 48), Line(n, 43, 48, 15, 38);
    Line(n, 45, 50, 43, 52), Line(n, 43, 52, 15, 62);
    Line(n, 49, 50, 51, 48), Line(n, 51, 48, 79, 38);
    Line(n, 49, 50, 51, 52), Line(n, 51, 52, 79, 62);
    ASSERT_EQ(Junctions(n).size(), 2u);
    RepairJunctions(n, m, c);
    EXPECT_EQ(n.at(46, 50), 0);
    EXPECT_EQ(n.at(47, 50), 255);
    EXPECT_EQ(n.at(48, 50), 0);
  }
}

}  // namespace

}  // namespace clientengine
