// The integer direction arithmetic: tables, arctangent, lengths, gradient
// terms and the tensor analysis, against values worked out by hand.
#include <gtest/gtest.h>

#include "direction_tables.h"

namespace hollis {
namespace {

TEST(FixedPoint, SineAndCosineTables) {
  struct Case {
    int step, sine, cosine;
  };
  // 504 steps per turn: 42 is 30 degrees, 84 is 60, 126 is 90, 21 is 15.
  const Case cases[] = {{0, 0, 1024},   {21, 265, 989},   {42, 512, 886},    {84, 886, 512},
                        {126, 1023, 0}, {252, 0, -1024},  {378, -1023, 0},   {462, -512, 886}};
  const DirectionTables& t = Tables();
  for (const Case& c : cases) {
    EXPECT_EQ(t.sine[c.step], c.sine) << "step " << c.step;
    EXPECT_EQ(t.cosine[c.step], c.cosine) << "step " << c.step;
  }
}

TEST(FixedPoint, ArctangentOfEveryQuadrant) {
  EXPECT_EQ(Tables().arctangent[0], 0);
  // The table is indexed by the ratio scaled by 1024 and gives steps of 504 per turn.
  EXPECT_EQ(Tables().arctangent[512], 37);  // atan(0.5005) = 26.6 degrees
  EXPECT_EQ(Tables().arctangent[1023], 63);
  struct Case {
    int y, x, steps;
  };
  // The four axes and diagonals check every quadrant; (0, 0) gives 0, and (126, -1) lands one step
  // past a quarter turn.
  const Case cases[] = {{0, 1, 0},     {1, 0, 126},    {0, -1, 252},   {-1, 0, 378},  {1, 1, 63},
                        {1, -1, 189},  {-1, -1, 315},  {-1, 1, 441},   {0, 0, 0},     {126, -1, 127}};
  for (const Case& c : cases) EXPECT_EQ(Atan2Steps(c.y, c.x), c.steps) << c.y << ", " << c.x;
}

TEST(FixedPoint, LengthTable) {
  struct Case {
    int a, b, length;
  };
  // (5, 12) comes out 12: the table truncates 12.99.
  const Case cases[] = {{3, 4, 5}, {-6, 8, 10}, {0, 7, 7}, {7, 0, 7}, {5, 12, 12}, {0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(VectorLength(c.a, c.b), c.length) << c.a << ", " << c.b;
}

TEST(FixedPoint, GradientTerms) {
  struct Case {
    int dx, dy, a, b, counted;
  };
  // 127 dx^2 / m2 and 127 dx dy / m2, truncated toward zero; m2 below 5 does not count.
  const Case cases[] = {{3, 0, 127, 0, 1}, {2, 1, 101, 50, 1}, {-2, 1, 101, -50, 1}, {1, 1, 0, 0, 0},
                        {0, -15, 0, 0, 1}, {15, 15, 63, 63, 1}};
  const DirectionTables& t = Tables();
  for (const Case& c : cases) {
    // The tables are indexed by each offset plus 16, so negative gradients map to valid rows and
    // columns.
    EXPECT_EQ(t.termA[c.dy + 16][c.dx + 16], c.a) << c.dx << ", " << c.dy;
    EXPECT_EQ(t.termB[c.dy + 16][c.dx + 16], c.b) << c.dx << ", " << c.dy;
    EXPECT_EQ(t.counted[c.dy + 16][c.dx + 16], c.counted) << c.dx << ", " << c.dy;
  }
}

TEST(FixedPoint, TensorAnalysis) {
  struct Case {
    const char* name;
    int a, b, n, gradient, ridge, coherence;
  };
  const Case cases[] = {
      {"vertical gradients: horizontal ridges", 0, 0, 127, 126, 0, 1024},
      {"horizontal gradients: vertical ridges", 127, 0, 127, 0, 126, 1024},
      {"diagonal gradients", 63, 63, 127, 63, 189, 1024},
      {"no preferred direction", 64, 0, 128, 0, 126, 16},
      {"three quarters along x", 768, 0, 1024, 0, 126, 48},
  };
  for (const Case& c : cases) {
    const TensorShape s = AnalyseTensor(c.a, c.b, c.n);
    EXPECT_EQ(s.gradient, c.gradient) << c.name;
    EXPECT_EQ(s.ridge, c.ridge) << c.name;
    EXPECT_EQ(Coherence(s), c.coherence) << c.name;
  }
  int a = 0, b = 0;
  UnitTerms(0, a, b);
  EXPECT_EQ(a, 1024);
  EXPECT_EQ(b, 0);
  // 724 × 724 / 1024 = 511.9, which is truncated to 511 for both terms.
  UnitTerms(63, a, b);  // 45 degrees: cosine and sine 724
  EXPECT_EQ(a, 511);
  EXPECT_EQ(b, 511);
}

}  // namespace
}  // namespace hollis
