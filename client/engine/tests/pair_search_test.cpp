// The pairs of a template must be those that measuring every couple of
// minutiae gives, and the vector pair searches must find exactly the entries
// of the plain search, in the same order, with the same rotation votes and sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "context.h"
#include "feature_set.h"
#include "geometry.h"
#include "matcher_state.h"
#include "matcher_steps.h"
#include "pairs.h"

namespace clientengine {
namespace {

// Minutiae spread over 280 x 300 pixels, at least `spacing` apart, every
// direction and both kinds; some without deviation or ridge bytes.
std::unique_ptr<FeatureSet> Finger(unsigned seed, int count, int spacing = 10) {
  auto set = std::make_unique<FeatureSet>();
  set->Clear();
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  while (set->minutiaCount < count) {
    const int x = 60 + int(rnd() % 280), y = 50 + int(rnd() % 300);
    bool far = true;
    for (int i = 0; i < set->minutiaCount; ++i)
      far &= std::hypot(set->minutiae[i].x - x, set->minutiae[i].y - y) >= spacing;
    if (!far) continue;
    const bool bare = rnd() % 8 == 0;
    set->minutiae[set->minutiaCount++] =
        Minutia{x, y, int(1 + rnd() % 2), uint8_t(rnd() % 240), bare ? kNone : uint8_t(5 + rnd() % 20),
                bare ? kNone : uint8_t(100 + rnd() % 60), 0};
  }
  return set;
}

// The set turned by `steps` of 1.5 degrees about (200, 200), moved, and jittered by a pixel here and there.
std::unique_ptr<FeatureSet> Moved(const FeatureSet& src, int steps, int dx, int dy, unsigned seed) {
  auto out = std::make_unique<FeatureSet>(src);
  const double a = steps * 1.5 * M_PI / 180.0;
  for (int i = 0; i < out->minutiaCount; ++i) {
    Minutia& m = out->minutiae[i];
    const double x = m.x - 200, y = m.y - 200;
    seed = seed * 1664525u + 1013904223u;
    m.x = 200 + int(std::lround(x * std::cos(a) - y * std::sin(a))) + dx + int(seed >> 20) % 3 - 1;
    m.y = 200 + int(std::lround(x * std::sin(a) + y * std::cos(a))) + dy + int(seed >> 24) % 3 - 1;
    m.direction = uint8_t(((m.direction + steps) % 240 + 240) % 240);
  }
  return out;
}

using Entries = std::vector<std::tuple<int, int, int>>;

Entries EntriesOf(const MatcherState& s) {
  Entries out;
  for (const MatchEntry& e : s.entries) out.emplace_back(e.a, e.b, e.score);
  return out;
}

using PairFields = std::tuple<int, int, int, int, int, int>;

PairFields FieldsOf(const Pair& p) { return {p.distance, p.p, p.q, p.line, p.firstAngle, p.secondAngle}; }

// Every couple measured with PairDistance and Direction, in the order the
// pairs are kept: by first relative angle, then by distance, those of equal
// distance last made first (the cap keeping the shortest).
std::vector<PairFields> MeasuredPairs(const FeatureSet& fs, const PairRange& range) {
  std::vector<PairFields> made;
  auto make = [&](int i, int j, int d) {
    const Minutia &a = fs.minutiae[i], &b = fs.minutiae[j];
    const int dx = b.x - a.x, dy = b.y - a.y, pq = Direction(dx, dy);
    const int qp = dx != 0 || dy != 0 ? (pq + 120) % 240 : Direction(-dx, -dy);
    made.emplace_back(d, i, j, pq % 120, Mod(pq - a.direction, 240), Mod(qp - b.direction, 240));
  };
  const bool capWhileMaking = range.cap > 0 && !range.capAfterSort;
  for (int i = 0; i < fs.minutiaCount && !(capWhileMaking && int(made.size()) >= range.cap); ++i)
    for (int j = i + 1; j < fs.minutiaCount; ++j) {
      const Minutia &a = fs.minutiae[i], &b = fs.minutiae[j];
      const int d = PairDistance(b.x - a.x, b.y - a.y);
      if (d < range.minimum || d > range.maximum) continue;
      make(i, j, d);
      if (range.bothDirections) make(j, i, d);
      if (capWhileMaking && int(made.size()) >= range.cap) break;
    }
  std::reverse(made.begin(), made.end());
  std::stable_sort(made.begin(), made.end(), [](auto& x, auto& y) { return std::get<0>(x) < std::get<0>(y); });
  if (range.cap > 0 && range.capAfterSort && int(made.size()) > range.cap / 2 * 2) made.resize(range.cap / 2 * 2);
  std::stable_sort(made.begin(), made.end(), [](auto& x, auto& y) { return std::get<4>(x) < std::get<4>(y); });
  return made;
}

TEST(PairSearch, PairsAreThoseOfMeasuringEveryCouple) {
  // Spread over 700 x 700 pixels, so that offsets pass 128 and 255 along an
  // axis; some minutiae on the same spot, some without a direction.
  auto wide = Finger(3, 60);
  for (int i = 0; i < wide->minutiaCount; ++i) {
    Minutia& m = wide->minutiae[i];
    m.x = (m.x - 60) * 5 / 2, m.y = (m.y - 50) * 7 / 3;
    if (i % 9 == 0) m.direction = kNone;
  }
  wide->minutiae[wide->minutiaCount++] = wide->minutiae[4];
  wide->minutiae[wide->minutiaCount++] = wide->minutiae[7];
  const std::unique_ptr<FeatureSet> sets[] = {Finger(1, 45), Finger(2, 120, 4), std::move(wide)};
  const PairRange ranges[] = {
      {20, 60, true, 0, true},      // first template
      {20, 72, false, 0, false},    // second template
      {21, 59, false, 300, false},  // second template, fixed geometry: capped while made
      {20, 60, true, 150, true},    // first template, fixed geometry: the shortest kept
      {0, 255, true, 0, true},      // every couple
      {130, 200, false, 0, false},  // long pairs only
  };
  TemplateSlot slot;
  const auto scratch = std::make_unique<PairScratch>();
  for (size_t s = 0; s < std::size(sets); ++s)
    for (const PairRange& range : ranges) {
      SCOPED_TRACE(::testing::Message() << "set " << s << ", range " << range.minimum << ".." << range.maximum);
      *slot.set = *sets[s];
      BuildPairs(slot, range, *scratch);
      std::vector<PairFields> built;
      for (const Pair& p : slot.pairs) built.push_back(FieldsOf(p));
      const std::vector<PairFields> measured = MeasuredPairs(*sets[s], range);
      EXPECT_FALSE(measured.empty());
      EXPECT_EQ(built, measured);
    }
}

TEST(PairSearch, VectorSearchesFindThePlainSearchsEntriesInOrder) {
  struct Case {
    const char* name;
    int angleTolerance, lengthTolerance, fixedGeometry, kinds, deviation, ridge;
  };
  const Case cases[] = {
      {"defaults", 8, 12, 0, 1, 1, 1},
      {"fixed geometry", 8, 12, 1, 1, 1, 1},
      {"no minutia bytes", 8, 12, 0, 0, 0, 0},
      {"exact angles", 0, 12, 0, 1, 1, 1},
      {"wide angles", 40, 20, 0, 1, 1, 1},
      {"widest angles", 119, 12, 0, 1, 1, 1},
      {"every bucket", 130, 12, 0, 1, 1, 1},  // the plain search only
      {"fixed, exact angles", 1, 12, 1, 1, 1, 1},
  };
  struct Prints {
    std::unique_ptr<FeatureSet> first, second;
  };
  std::vector<Prints> prints;
  for (unsigned seed : {1u, 7u, 23u}) {
    auto base = Finger(seed, 40);
    prints.push_back({std::make_unique<FeatureSet>(*base), Moved(*base, int(seed * 37 % 240) - 120, 9, -14, seed)});
    prints.push_back({std::move(base), Finger(seed + 100, 35)});
  }
  prints.push_back({Finger(5, 120, 4), Finger(5, 120, 4)});  // crowded: long buckets
  prints.push_back({Finger(9, 2), Finger(10, 1)});            // next to nothing

  auto plain = std::make_unique<MatcherState>(), fast = std::make_unique<MatcherState>();
  TemplateSlot A, B;
  for (const Case& k : cases) {
    EngineContext c;
    BuildContext(c, 0, 256);
    c.angleTolerance = k.angleTolerance, c.lengthTolerance = k.lengthTolerance, c.fixedGeometry = k.fixedGeometry;
    c.useKinds = k.kinds, c.useDeviation = k.deviation, c.useRidgeMap = k.ridge;
    size_t found = 0;
    for (size_t n = 0; n < prints.size(); ++n) {
      *A.set = *prints[n].first;
      *B.set = *prints[n].second;
      BuildPairs(A, PairRange{c.minimumPairLength, c.maximumPairLength, true, 0, true}, plain->pairScratch);
      BuildPairs(B, PairRange{c.minimumPairLength, c.maximumPairLength + c.lengthTolerance, false, 0, false},
                 plain->pairScratch);
      const int64_t expected = MatchPairsWith(PairSearch::kPlain, *plain, A, B, c);
      found += plain->entries.size();
      for (PairSearch code : {PairSearch::kSse2, PairSearch::kAvx2}) {
        if (!PairSearchSupports(code)) continue;
        SCOPED_TRACE(::testing::Message() << k.name << ", prints " << n << ", code " << int(code));
        EXPECT_EQ(MatchPairsWith(code, *fast, A, B, c), expected);
        EXPECT_EQ(EntriesOf(*fast), EntriesOf(*plain));
        EXPECT_TRUE(std::equal(fast->rotation, fast->rotation + kAngles, plain->rotation));
      }
    }
    EXPECT_GT(found, 100u) << k.name << ": the prints give entries to compare";
  }
}

}  // namespace
}  // namespace clientengine
