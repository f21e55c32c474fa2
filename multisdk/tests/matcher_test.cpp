// The matcher core on synthetic minutiae buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "matcher.h"

namespace hollis {
namespace {

struct Point {
  int row, col, dir;
};

std::vector<uint8_t> Buffer(const std::vector<Point>& points) {
  std::vector<uint8_t> b(kMinutiaeBufferBytes, 0);
  for (size_t i = 0; i < points.size() && i < 126; ++i) {
    const int16_t v[3] = {int16_t(points[i].row), int16_t(points[i].col), int16_t(points[i].dir)};
    std::memcpy(b.data() + 8 * (i + 1), v, 6);
  }
  const int16_t n = int16_t(points.size());
  std::memcpy(b.data() + kMinutiaeCountOffset, &n, 2);
  return b;
}

std::vector<Point> Scatter(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Point> p;
  for (int i = 0; i < n; ++i) p.push_back({40 + int(random() % 300), 40 + int(random() % 300), int(random() % 504)});
  return p;
}

// Turned about (200, 200) by `steps` of 504 per turn, directions with them.
std::vector<Point> Turned(const std::vector<Point>& points, int steps) {
  const double a = 2 * M_PI * steps / 504;
  std::vector<Point> out;
  for (const Point& p : points) {
    const double r = p.row - 200, c = p.col - 200;
    out.push_back({int(std::lround(200 + r * std::cos(a) + c * std::sin(a))),
                   int(std::lround(200 + c * std::cos(a) - r * std::sin(a))), (p.dir + steps) % 504});
  }
  return out;
}

TEST(MatcherCore, FixedScoresAtEachStage) {
  const std::vector<Point> print = Scatter(40, 1);
  const auto a = Buffer(print);
  EXPECT_EQ(MatchMinutiae(Buffer({{10, 10, 0}, {20, 20, 0}}).data(), a.data(), MatchParams{}), kScoreNoTransform);
  // Corresponding directions 98 steps apart exceed the tolerance of 84: only chance pairs remain,
  // too few to reach the pair scores.
  EXPECT_LE(MatchMinutiae(Buffer(Turned(print, 98)).data(), a.data(), MatchParams{}), kScoreGlobalWeak);
  // The same turn within the tolerance (45 degrees, 84 steps) pairs them all.
  EXPECT_GT(MatchMinutiae(Buffer(Turned(print, 60)).data(), a.data(), MatchParams{}), 1000);
}

// The callers' tolerance of 45 degrees is 84 steps: a reference turned by up
// to 84 steps pairs completely, one turned further has no corresponding local
// pair. A sparse reference then ends at the local stage, as no chance pair
// reaches its threshold; a denser one reaches the global stage on chance pairs
// alone and ends there or at the pair scores (on real prints, with their
// clusters of minutiae, it can even score as a match).
TEST(MatcherCore, TurnsBeyondTheToleranceFindNoLocalPairs) {
  struct Case {
    const char* name;
    int minutiae, steps;
    int atLeast, atMost;
  };
  const Case cases[] = {
      {"12 minutiae, not turned", 12, 0, 5000, 1 << 30},
      {"12 minutiae, turned by the tolerance", 12, 84, 5000, 1 << 30},
      {"12 minutiae, one step more", 12, 85, kScoreLocalWeak, kScoreLocalWeak},
      {"12 minutiae, 70 degrees", 12, 98, kScoreLocalWeak, kScoreLocalWeak},
      {"12 minutiae, 90 degrees", 12, 126, kScoreLocalWeak, kScoreLocalWeak},
      {"40 minutiae, turned by the tolerance", 40, 84, 5000, 1 << 30},
      {"40 minutiae, one step more", 40, 85, kScoreGlobalWeak, kScoreFewStrong},
      {"40 minutiae, 70 degrees", 40, 98, kScoreGlobalWeak, kScoreFewStrong},
  };
  for (const Case& c : cases) {
    const std::vector<Point> print = Scatter(c.minutiae, 2);
    const int score = MatchMinutiae(Buffer(Turned(print, c.steps)).data(), Buffer(print).data(), MatchParams{});
    EXPECT_GE(score, c.atLeast) << c.name;
    EXPECT_LE(score, c.atMost) << c.name;
  }
}

TEST(MatcherCore, SamePrintScoresHighAlsoWhenTurned) {
  const std::vector<Point> print = Scatter(40, 2);
  const auto a = Buffer(print);
  const int self = MatchMinutiae(a.data(), a.data(), MatchParams{});
  EXPECT_GT(self, 1600);
  // A small turn and a shift keep it well above the match thresholds.
  std::vector<Point> moved = Turned(print, 20);
  for (auto& p : moved) p.col += 15;
  EXPECT_GT(MatchMinutiae(Buffer(moved).data(), a.data(), MatchParams{}), 1600);
  // Unrelated prints stay low.
  EXPECT_LT(MatchMinutiae(Buffer(Scatter(40, 3)).data(), a.data(), MatchParams{}), 800);
}

// The reference is moved by the turn about its partner minutia and then onto
// the probe minutia, so that partner lands exactly on it; these scores change
// when the transform is rounded another way (about the probe's centre, say).
TEST(MatcherCore, ScoresOfTurnedAndShiftedPrintsArePinned) {
  struct Case {
    unsigned seed;
    int minutiae, steps, rowShift, colShift;
    int score;
  };
  const Case cases[] = {
      {5, 30, 10, 7, -11, 8370},  {6, 40, 30, -13, 4, 8111}, {7, 50, 50, 21, 17, 7750},
      {8, 25, 70, -5, -19, 8340}, {9, 60, 84, 9, 3, 8212},   {10, 45, 45, 0, 25, 8123},
  };
  for (const Case& c : cases) {
    const std::vector<Point> print = Scatter(c.minutiae, c.seed);
    std::vector<Point> moved = Turned(print, c.steps);
    std::mt19937 jitter(c.seed);
    for (auto& p : moved) {
      p.row += c.rowShift + int(jitter() % 5) - 2;
      p.col += c.colShift + int(jitter() % 5) - 2;
    }
    EXPECT_EQ(MatchMinutiae(Buffer(moved).data(), Buffer(print).data(), MatchParams{}), c.score)
        << "seed " << c.seed;
  }
}

TEST(MatcherCore, CountFieldIsLimitedTo126) {
  std::vector<uint8_t> b = Buffer(Scatter(40, 4));
  const int16_t huge = 30000;
  std::memcpy(b.data() + kMinutiaeCountOffset, &huge, 2);
  const int score = MatchMinutiae(b.data(), b.data(), MatchParams{});
  EXPECT_GE(score, 0);
}

TEST(MatcherCore, SortCandidatesHighestFirst) {
  Candidate list[8] = {{0, 0, 7}, {0, 0, 5}, {1, 1, 9}, {2, 2, 1}, {3, 3, 9}, {4, 4, 3}, {5, 5, 12}, {6, 6, 0}};
  SortCandidates(list);
  for (int i = 1; i < 7; ++i) EXPECT_GE(list[i].score, list[i + 1].score);
  EXPECT_EQ(list[1].score, 12);
}

}  // namespace
}  // namespace hollis
