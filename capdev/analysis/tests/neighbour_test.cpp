/*
 * Checks minuNeighbourStats, which writes a key into each list record that a neighbour entry
 * points to and writes the weight and sector run into the centre record. Also checks the sector
 * bin of a direction and minuAngleWrap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "matcher.h"

namespace capan {
namespace {

TEST(CapanNeighbours, SpreadThatWrapsMakesTheDistanceTermVanish) {
  std::vector<MinuRecord> list(4);
  for (auto& r : list) r = MinuRecord{};
  // The last field of each entry is the index of its record in the list; the third is its
  // distance.
  NeighbourEntry e[3] = {{0, 0, 100, 1}, {0, 0, 100, 2}, {0, 0, 101, 3}};
  minuNeighbourStats(list.data(), list[0], e, 3, 0);
  // V wraps to 4294965383, s = 65536: only the distance share -d/3 remains.
  EXPECT_NEAR(list[1].key, -100 / 3.0, 0.01);
  EXPECT_NEAR(list[3].key, -101 / 3.0, 0.01);
}

TEST(CapanNeighbours, EqualDistancesAndWeights) {
  std::vector<MinuRecord> list(3);
  for (auto& r : list) r = MinuRecord{};
  // The weight adds 0.6 x weight to that neighbour's key, on top of -d/3.
  list[1].weight = -2;
  NeighbourEntry e[2] = {{0, 0, 50, 1}, {0, 0, 50, 2}};
  minuNeighbourStats(list.data(), list[0], e, 2, 1);
  EXPECT_NEAR(list[1].key, 0.6 * -2 - 50 / 3.0, 1e-3);
  EXPECT_NEAR(list[2].key, -50 / 3.0, 1e-3);
}

// With no entries and no array, the weight and sector run are both reset to 0.
TEST(CapanNeighbours, NoNeighbours) {
  MinuRecord m{};
  m.weight = 5;
  m.sectors = 3;
  minuNeighbourStats(&m, m, nullptr, 0, 2);
  EXPECT_EQ(m.weight, 0);
  EXPECT_EQ(m.sectors, 0);
}

TEST(CapanNeighbours, SectorCoverage) {
  struct Case {
    const char* name;
    std::vector<int16_t> dirs;
    int run;
  };
  // Directions 5 and -5 fall in bins 0 and 7, which count as neighbours across the wrap, so the
  // run is 2.
  const std::vector<Case> cases = {{"four quarters", {0, 64, 128, 192}, 4},
                                   {"all eight", {0, 64, 128, 192, -1, -64, -128, -192}, 8},
                                   {"across zero", {5, -5}, 2},
                                   {"one", {100}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MinuRecord> list(c.dirs.size() + 1);
    for (auto& r : list) r = MinuRecord{};
    std::vector<NeighbourEntry> e;
    for (size_t i = 0; i < c.dirs.size(); ++i) e.push_back({c.dirs[i], 0, 40, static_cast<uint8_t>(i + 1)});
    minuNeighbourStats(list.data(), list[0], e.data(), static_cast<int>(e.size()), 2);
    EXPECT_EQ(list[0].sectors, c.run);
  }
}

TEST(CapanNeighbours, SectorBins) {
  // Each bin spans 64 units: d / 64 for d of zero or more, 7 - (-d) / 64 below zero, so -64 gives
  // 6.
  const int cases[][2] = {{0, 0}, {63, 0}, {64, 1}, {255, 3}, {-1, 7}, {-63, 7}, {-64, 6}, {-255, 4}};
  for (const auto& c : cases) EXPECT_EQ(matchSectorBin(c[0]), c[1]) << c[0];
}

TEST(CapanNeighbours, AngleWrap) {
  // Values are wrapped into [-pi, pi], and both ends are kept as they are.
  EXPECT_DOUBLE_EQ(minuAngleWrap(3.2), 3.2 - 2 * M_PI);
  EXPECT_DOUBLE_EQ(minuAngleWrap(-3.2), -3.2 + 2 * M_PI);
  EXPECT_DOUBLE_EQ(minuAngleWrap(M_PI), M_PI);
  EXPECT_DOUBLE_EQ(minuAngleWrap(-M_PI), -M_PI);
  EXPECT_DOUBLE_EQ(minuAngleWrap(1.0), 1.0);
}

}  // namespace
}  // namespace capan
