// The matcher core on working templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "match/core.h"
#include "match/state.h"
#include "match/support.h"
#include "match/verify.h"
#include "ridgematch_concurrent.h"
#include "synthetic_templates.h"

namespace ridge::match {
namespace {

using ridge::MatchSettings;
using ridge::MinutiaeVerdict;
using ridge::PreparedMinutiae;

using testing::Plain;
using testing::Scrambled;
using testing::Impression;
using testing::SpreadMinutiae;
using testing::TurnedBack;

WorkingTemplate Working(const std::vector<MinutiaRecord>& t) {
  return ToWorking(Plain(t).data(), static_cast<int>(t.size()));
}

// The vector forms compared with the plain loops: SSE2, AVX2 without the
// AVX-512 forms, and the fast path (AVX-512 where the processor has it).
const Path kVectorPaths[] = {Path::kSse2, Path::kAvx2, Path::kFast};
const char* const kVectorPathNames[] = {"SSE2", "AVX2", "fast", "no base"};
const char* PathName(Path path) { return path == Path::kSse2 ? " SSE2" : path == Path::kAvx2 ? " AVX2" : " fast"; }

// The comparisons of the vector forms reach the AVX-512 ones only where the
// processor has them: said here, rather than passed over in silence.
TEST(CoreMatch, FastPathTakesTheAvx512FormsWhereThereAreAny) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512 here: the fast path's comparisons test the AVX2 forms";
  EXPECT_TRUE(TakesAvx512(Path::kFast));
  EXPECT_FALSE(TakesAvx512(Path::kAvx2));
  EXPECT_TRUE(TakesAvx2(Path::kAvx2));
}

State FreshState(int rotation) {
  State s;
  s.rotation = rotation;
  s.templateKey = kDefaultTemplateKey;
  return s;
}

TEST(CoreMatch, IdenticalListsExplainEveryPairWithoutError) {
  const MinutiaList list = BuildMinutiaList(Working(SpreadMinutiae(30, 21)), 1, 0);
  CoreOptions options;
  CoreResult result;
  ASSERT_EQ(CoreMatch(list, list, options, result), kCoreDone);
  ASSERT_EQ(result.chain.size(), 30u);
  const ChainFit fit = EvaluateChain(result.chain, 30, 30, options);
  EXPECT_EQ(fit.kept, 30);
  EXPECT_NEAR(fit.error, 0, 1e-9);
  double k = 0;
  for (const ChainPair& p : result.chain) k += p.value;
  EXPECT_DOUBLE_EQ(fit.support, k);
  EXPECT_NEAR(result.score, k * 20 * 5 * 1.1111111111111112, 1e-6 * result.score);
}

TEST(CoreMatch, TooFewCandidatesEndThePass) {
  // Directions 90 degrees apart: no candidate at all.
  auto t = SpreadMinutiae(20, 22);
  for (auto& m : t) m.direction = 16;
  auto turned = t;
  for (auto& m : turned) m.direction = 16 + 64;
  CoreResult result;
  EXPECT_EQ(CoreMatch(BuildMinutiaList(Working(t), 1, 0), BuildMinutiaList(Working(turned), 1, 0), {}, result),
            kCoreTooFew);
}

// The support step written out as its definition: every candidate against
// every neighbour pair, in list order.
void DirectSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                   const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support) {
  static constexpr int kWeight[12] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};
  support.assign(static_cast<size_t>(nF) * nS * kBins, 0);
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j) {
      if (!candidate[i * nS + j]) continue;
      int supporters[kSupportBins] = {};
      for (int k = 0; k < nF; ++k) {
        if (k == i) continue;
        int best[kBins] = {12, 12, 12, 12, 12, 12};
        for (int l = 0; l < nS; ++l) {
          if (l == j || !candidate[k * nS + l]) continue;
          const PairEntry& a = t1[i * nF + k];
          const PairEntry& b = t2[j * nS + l];
          if (!Agree(a, b, o)) continue;
          const int r = AngleDiff(a.t, b.t);
          if (std::abs(r) > 45) continue;
          int p, q;
          Bins(r, p, q);
          best[p] = std::min(best[p], std::abs(a.d - b.d));
          best[q] = std::min(best[q], std::abs(a.d - b.d));
        }
        for (int bin = 0; bin < kSupportBins; ++bin)
          if (best[bin] < 12) {
            ++supporters[bin];
            support[(i * nS + j) * kBins + bin] += kWeight[best[bin]];
          }
      }
      if (*std::max_element(supporters, supporters + kSupportBins) < 3) candidate[i * nS + j] = 0;
    }
}

std::vector<MinutiaRecord> WithQualities(std::vector<MinutiaRecord> t, unsigned seed) {
  std::mt19937 random(seed);
  for (MinutiaRecord& m : t) m.quality = static_cast<uint8_t>(random() % 256);
  return t;
}

// Minutiae crowded into a small square, several on one spot.
std::vector<MinutiaRecord> Crowded(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<MinutiaRecord> out;
  for (int i = 0; i < n; ++i)
    out.push_back({static_cast<uint16_t>(100 + random() % 12), static_cast<uint16_t>(120 + random() % 12),
                   static_cast<uint8_t>(16 + random() % 224), 200});
  return out;
}

TEST(Support, BucketedSearchAgreesWithTheDefinition) {
  struct Case {
    const char* name;
    int tolerance;
    bool coarse;
  };
  // Tolerances come from the settings file: any value, up to whole turns.
  const Case kCases[] = {{"fine", 11, false}, {"coarse", 35, true}, {"none", 0, false},   {"narrow", 5, false},
                         {"wide", 25, false}, {"quarter", 90, false}, {"almost all", 179, false},
                         {"all", 180, false}, {"beyond", 400, true},  {"negative", -3, false},
                         {"far below", -100, false}};
  for (const Case& c : kCases)
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(seed));
      auto a = SpreadMinutiae(30 + seed, seed);
      auto b = testing::Impression(a, seed + 50, 7, -5);
      if (seed % 2) b = SpreadMinutiae(34, seed + 100);
      if (seed == 5) a = Crowded(20, seed), b = Crowded(26, seed + 1);
      const MinutiaList l1 = BuildMinutiaList(Working(a), 1, 0), l2 = BuildMinutiaList(Working(b), 1, 0);
      const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
      CoreOptions o;
      o.coarse = c.coarse;
      o.tolerance = c.tolerance;
      std::vector<uint8_t> flags(static_cast<size_t>(nF) * nS);
      for (int i = 0; i < nF; ++i)
        for (int j = 0; j < nS; ++j) flags[i * nS + j] = Fold180(l1[i].angle - l2[j].angle) <= 45;
      const auto t1 = PairTable(l1), t2 = PairTable(l2);
      std::vector<uint8_t> direct = flags, fast = flags, prebuilt = flags, stale = flags;
      std::vector<int> directSupport, fastSupport, prebuiltSupport, staleSupport;
      DirectSupport(t1, nF, t2, nS, o, direct, directSupport);
      const int left = ComputeSupport(t1, nF, t2, nS, o, fast, fastSupport);
      EXPECT_EQ(direct, fast);
      EXPECT_EQ(left, std::count(direct.begin(), direct.end(), 1));
      EXPECT_EQ(directSupport, fastSupport);
      // A grid built beforehand, and one built for a wider tolerance (which serves as well).
      SupportGrid grid, other;
      BuildGrid(t2, nS, o.tolerance, grid);
      BuildGrid(t2, nS, o.tolerance + 7, other);
      ComputeSupport(t1, nF, t2, nS, o, prebuilt, prebuiltSupport, &grid);
      ComputeSupport(t1, nF, t2, nS, o, stale, staleSupport, &other);
      EXPECT_EQ(direct, prebuilt);
      EXPECT_EQ(directSupport, prebuiltSupport);
      EXPECT_EQ(direct, stale);
      EXPECT_EQ(directSupport, staleSupport);
      if (seed % 2 == 0 && c.tolerance >= 11) {
        EXPECT_GT(std::count(direct.begin(), direct.end(), 1), 0);
      }
    }
}

// Lists for the geometry steps: few and many minutiae, minutiae on one spot,
// foreign coordinates at the ends of the 16-bit range and directions at the wrap.
std::vector<std::pair<std::string, MinutiaList>> VariedLists() {
  std::vector<std::pair<std::string, MinutiaList>> lists;
  for (int n : {2, 3, 40, 60, 100})
    lists.push_back({"spread " + std::to_string(n), BuildMinutiaList(Working(SpreadMinutiae(n, 40 + n)), 1, 0)});
  lists.push_back({"crowded", BuildMinutiaList(Working(Crowded(30, 9)), 1, 0)});
  MinutiaList foreign, wrap;
  std::mt19937 random(11);
  for (int i = 0; i < 37; ++i) {
    const int edge[] = {0, 1, 65534, 65535, static_cast<int>(random() % 65536)};
    foreign.push_back({edge[random() % 5], edge[random() % 5], static_cast<int>(random() % 360) - 179, 200, i});
  }
  lists.push_back({"foreign", foreign});
  for (int i = 0; i < 41; ++i) {
    const int angles[] = {-179, -178, 0, 1, 179, 180};
    wrap.push_back({20 + static_cast<int>(random() % 220), 30 + static_cast<int>(random() % 240), angles[i % 6], 200, i});
  }
  lists.push_back({"wrap", wrap});
  return lists;
}
constexpr int kVariedLists = 8;  // how many VariedLists() gives: the cases of the sharded tests below

// The grid of a table as its definition gives it: the entries (j != l) in
// table order, sorted stably by distance (the last key holding every larger
// one), and per direction cell the entries whose relative direction lies in a
// cell at most `reach` cells away, counted round (bits past the entries are
// never read); with the keys and cells taken eight at a time or one by one.
// The fast build (lists of many entries) keeps the table as it is and its
// entries (j != l) by bucket: window of first direction cells (a cell and
// the next, counted round), second direction cell, distance bucket; each
// entry in the windows of its first cell and of the cell before (with one
// cell, once), the entries (j, j) after them (what a query reads of the
// buckets: see the next test).
TEST(Support, GridIsItsDefinition) {
  constexpr int kCell = 12, kCells = 30, kLast = 511;
  auto cellOf = [](int angle) { return ((angle + 179) % 360 + 360) % 360 / kCell; };
  const auto lists = VariedLists();
  const std::vector<PairEntry> large = PairTable(lists[4].second);
  for (const auto& [name, list] : lists) {
    const std::vector<PairEntry> table = PairTable(list);
    const int n = static_cast<int>(list.size());
    std::vector<std::pair<int, int>> pairs;  // (j, l) in distance order
    for (int key = 0; key <= kLast; ++key)
      for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l)
          if (j != l && std::clamp<int>(table[j * n + l].d, 0, kLast) == key) pairs.push_back({j, l});
    const int count = static_cast<int>(pairs.size()), words = (count + 63) / 64;
    for (int tolerance : {-3, 0, 5, 11, 12, 13, 35, 90, 170, 174, 179, 180, 400})
      for (Path path : {Path::kPlain, Path::kSse2, Path::kFast}) {
        SCOPED_TRACE(name + " " + std::to_string(tolerance) +
                     (path == Path::kPlain ? " plain" : path == Path::kSse2 ? " SSE2" : " buckets"));
        SupportGrid grid;
        // Built thrice: buffers kept from a larger grid, or from one of the
        // same list built the other way, must not show.
        BuildGrid(large, 100, 180 - tolerance, grid, path);
        BuildGrid(table, n, tolerance, grid, path == Path::kFast ? Path::kPlain : Path::kFast);
        BuildGrid(table, n, tolerance, grid, path);
        ASSERT_EQ(grid.tolerance, tolerance);
        ASSERT_EQ(grid.words, words);
        ASSERT_EQ(grid.n, n);
        ASSERT_EQ(grid.cells > 0, path == Path::kFast && count >= kBucketEntries);
        if (grid.cells > 0) {
          ASSERT_TRUE(grid.entries == table);
          for (int p = 0; p < n * n; ++p) {
            ASSERT_EQ(grid.js[p], p / n) << p;
            ASSERT_EQ(grid.ls[p], p % n) << p;
          }
          // Cells of at least twice the tolerance (the angles within it of one lie in its cell and the next).
          const int cells = grid.cells;
          ASSERT_TRUE(cells == 1 || 360 / cells >= 2 * tolerance) << cells;
          int largest = 0;
          for (const PairEntry& e : table) largest = std::max(largest, std::clamp<int>(e.d, 0, kLast));
          ASSERT_EQ(grid.stride, largest / kDistanceSlack + 3);
          // The bucket of entry p in the window of first cells from cell w.
          auto bucketOf = [&](int p, int w) {
            const PairEntry& e = table[p];
            const int c2 = ((e.r2 + 179) % 360 + 360) % 360 * cells / 360;
            return (w * cells + c2) * grid.stride + std::clamp<int>(e.d, 0, kLast) / kDistanceSlack;
          };
          const size_t buckets = static_cast<size_t>(cells == 1 ? 2 : cells * cells) * grid.stride;
          const int windows = cells == 1 ? 1 : 2;  // of each entry
          ASSERT_GE(grid.bucketFrom.size(), buckets + 1);
          ASSERT_EQ(grid.bucketFrom[buckets], windows * count);
          ASSERT_GE(grid.bucketed.size(), 2u * n * n);
          // Each entry (j != l) once in the window of its first cell and once in that of the cell before.
          std::vector<int> own(static_cast<size_t>(n) * n), before(static_cast<size_t>(n) * n);
          for (size_t b = 0; b < buckets; ++b)
            for (int e = grid.bucketFrom[b]; e < grid.bucketFrom[b + 1]; ++e) {
              const int p = grid.bucketed[e];
              ASSERT_LT(p, n * n);
              ASSERT_NE(p / n, p % n) << p;
              const int c1 = ((table[p].r1 + 179) % 360 + 360) % 360 * cells / 360;
              const bool inOwn = bucketOf(p, c1) == static_cast<int>(b);
              ASSERT_TRUE(inOwn || (cells > 1 && bucketOf(p, (c1 + cells - 1) % cells) == static_cast<int>(b)))
                  << p << " " << b;
              ++(inOwn ? own : before)[p];
            }
          for (int p = 0; p < n * n; ++p) {
            ASSERT_EQ(own[p], p / n != p % n ? 1 : 0) << p;
            ASSERT_EQ(before[p], p / n != p % n && cells > 1 ? 1 : 0) << p;
          }
          // After them the entries (j, j) and, with one cell, the others again.
          for (int e = windows * count; e < 2 * n * n; ++e) {
            ASSERT_TRUE(cells == 1 || grid.bucketed[e] / n == grid.bucketed[e] % n) << e;
          }
          // The buckets' starts summed eight at a time and one by one; each
          // build counts on the last one's summing (of any form, of other
          // lists' grids) to have cleared its counts.
          for (Path form : {Path::kSse2, Path::kPlain, Path::kSse2, Path::kFast}) {
            SupportGrid other;
            BuildBucketGrid(table, n, tolerance, other, form);
            const char* formName = form == Path::kSse2 ? "SSE2" : form == Path::kPlain ? "plain" : "fast";
            ASSERT_EQ(other.bucketFrom, grid.bucketFrom) << formName;
            ASSERT_EQ(other.bucketed, grid.bucketed) << formName;
          }
          continue;
        }
        ASSERT_EQ(grid.entries.size(), pairs.size());
        for (int e = 0; e < count; ++e) {
          const auto [j, l] = pairs[e];
          ASSERT_EQ(grid.entries[e], table[j * n + l]) << e;
          ASSERT_EQ(grid.js[e], j) << e;
          ASSERT_EQ(grid.ls[e], l) << e;
        }
        ASSERT_EQ(grid.from.size(), kLast + 2u);
        for (int key = 0, e = 0; key <= kLast + 1; ++key) {
          while (e < count && std::clamp<int>(grid.entries[e].d, 0, kLast) < key) ++e;
          ASSERT_EQ(grid.from[key], e) << key;
        }
        const int reach = tolerance >= 180 ? kCells : std::max(0, (tolerance + kCell - 1) / kCell);
        ASSERT_EQ(grid.nearFirst.size(), static_cast<size_t>(kCells) * words);
        ASSERT_EQ(grid.nearSecond.size(), static_cast<size_t>(kCells) * words);
        for (int c = 0; c < kCells; ++c)
          for (int e = 0; e < count; ++e) {
            auto near = [&](int angle) {
              const int apart = std::abs(cellOf(angle) - c);
              return 2 * reach + 1 >= kCells || std::min(apart, kCells - apart) <= reach;
            };
            const uint64_t bit = uint64_t{1} << (e & 63);
            const size_t word = static_cast<size_t>(c) * words + e / 64;
            ASSERT_EQ((grid.nearFirst[word] & bit) != 0, near(grid.entries[e].r1)) << c << " " << e;
            ASSERT_EQ((grid.nearSecond[word] & bit) != 0, near(grid.entries[e].r2)) << c << " " << e;
            // Every entry within the tolerance of an angle of the cell is in its set.
            for (int a = c * kCell - 179; n <= 41 && a < (c + 1) * kCell - 179; ++a) {
              if (std::abs(AngleDiff(a, grid.entries[e].r1)) <= tolerance) {
                ASSERT_TRUE(grid.nearFirst[word] & bit);
              }
              if (std::abs(AngleDiff(a, grid.entries[e].r2)) <= tolerance) {
                ASSERT_TRUE(grid.nearSecond[word] & bit);
              }
            }
          }
      }
  }
}

// Queries of the buckets' tests for each of VariedLists(): distances from
// below zero to beyond the last key, directions at random and at the wrap.
struct BucketInput {
  std::string name;
  std::vector<PairEntry> table;
  int n;
  std::vector<PairEntry> queries;
};
std::vector<BucketInput> BucketInputs() {
  std::mt19937 random(5);
  std::vector<BucketInput> inputs;
  for (const auto& [name, list] : VariedLists()) {
    BucketInput in{name, PairTable(list), static_cast<int>(list.size()), {}};
    for (int q = 0; q < 600; ++q) {
      const int d = q % 50 == 0 ? (q % 100 == 0 ? -40 : 700) : static_cast<int>(random() % 300);
      in.queries.push_back({static_cast<int16_t>(d), 0, static_cast<int16_t>(static_cast<int>(random() % 360) - 179),
                            static_cast<int16_t>(static_cast<int>(random() % 360) - 179)});
    }
    for (int a : {-179, 180, 0})
      for (int b : {-179, 180, 1}) in.queries.push_back({100, 0, static_cast<int16_t>(a), static_cast<int16_t>(b)});
    inputs.push_back(std::move(in));
  }
  return inputs;
}
constexpr int kBucketTolerances[] = {-3, 0, 5, 11, 12, 13, 17, 35, 36, 90, 91, 119, 120, 170, 180, 400};

// The grid entries a query can agree with: within the slack of its distance (its window).
template <class Visit>
void ForEachInWindow(const BucketInput& in, const PairEntry& a, Visit visit) {
  for (int x = 0; x < in.n * in.n; ++x) {
    const PairEntry& b = in.table[x];
    if (x / in.n != x % in.n && std::abs(a.d - b.d) < kDistanceSlack) visit(x, b);
  }
}

// The buckets a query reads (two runs in its window of first cells) offer
// every grid entry within the grid's tolerance of both its relative
// directions and within the slack of its distance, each once (though each is
// in two windows): for queries at every direction (the wrap too), distances
// from below zero to beyond the last key, tolerances from none to beyond a
// half turn, lists of every size (buckets built whatever the size). One test
// for each list and tolerance, so that they run side by side.
struct BucketCase {
  int input, tolerance;
};
class Buckets : public ::testing::TestWithParam<BucketCase> {};

std::vector<BucketCase> BucketCases() {
  std::vector<BucketCase> cases;
  for (int x = 0; x < kVariedLists; ++x)
    for (int tolerance : kBucketTolerances) cases.push_back({x, tolerance});
  return cases;
}

TEST_P(Buckets, OfferEveryEntryThatCanAgreeOnce) {
  const BucketInput in = BucketInputs()[GetParam().input];
  const int tolerance = GetParam().tolerance, n = in.n;
  const std::vector<PairEntry>& queries = in.queries;
  SCOPED_TRACE(in.name + " " + std::to_string(tolerance));
  SupportGrid grid;
  BuildBucketGrid(in.table, n, tolerance, grid);
  ASSERT_GT(grid.cells, 0);
  std::vector<uint32_t> hits;
  const size_t h = BucketHits(grid, queries.data(), static_cast<int>(queries.size()), hits);
  // The same hits copied with SSE2 and one by one (odd counts of queries: a last block of eight cut short).
  for (Path path : {Path::kSse2, Path::kPlain})
    for (size_t count : {queries.size(), queries.size() - 3}) {
      std::vector<uint32_t> other(1);  // room made from almost none
      const size_t o = BucketHits(grid, queries.data(), static_cast<int>(count), other, path);
      size_t expected = 0;
      while (expected < h && (hits[expected] >> 16) < count) ++expected;
      ASSERT_EQ(o, expected) << (path == Path::kSse2 ? "SSE2 " : "plain ") << count;
      ASSERT_TRUE(std::equal(hits.begin(), hits.begin() + expected, other.begin()));
    }
  std::vector<std::vector<int>> of(queries.size());
  for (size_t c = 0; c < h; ++c) of[hits[c] >> 16].push_back(static_cast<int>(hits[c] & 0xFFFF));
  for (size_t q = 0; q < queries.size(); ++q) {
    std::vector<int>& e = of[q];
    std::sort(e.begin(), e.end());
    ASSERT_TRUE(std::adjacent_find(e.begin(), e.end()) == e.end()) << q;
    ASSERT_TRUE(e.empty() || e.back() < n * n) << q;
    for (int x : e) ASSERT_NE(x / n, x % n) << q << " " << x;
    const PairEntry& a = queries[q];
    ForEachInWindow(in, a, [&](int x, const PairEntry& b) {
      if (std::abs(AngleDiff(a.r1, b.r1)) <= tolerance && std::abs(AngleDiff(a.r2, b.r2)) <= tolerance) {
        EXPECT_TRUE(std::binary_search(e.begin(), e.end(), x)) << q << " " << x;
      }
    });
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Support, Buckets, ::testing::ValuesIn(BucketCases()),
                         [](const ::testing::TestParamInfo<BucketCase>& info) {
                           return "List" + std::to_string(info.param.input) + "Tolerance" +
                                  (info.param.tolerance < 0 ? "Minus" : "") + std::to_string(std::abs(info.param.tolerance));
                         });

// The buckets offer far fewer entries than a query's distance window holds:
// at tolerances of 11 and 12 (cells of 24 degrees), over all lists, under a
// sixteenth. Lists of fewer than two minutiae: no entries, no hits.
TEST(Support, BucketsOfferFarFewerThanTheDistanceWindow) {
  const auto inputs = BucketInputs();
  ASSERT_EQ(inputs.size(), static_cast<size_t>(kVariedLists)) << "the sharded tests take every list";
  size_t offered = 0, windows = 0;
  for (const BucketInput& in : inputs) {
    for (const PairEntry& a : in.queries) ForEachInWindow(in, a, [&](int, const PairEntry&) { ++windows; });
    for (int tolerance : {11, 12}) {
      SupportGrid grid;
      BuildBucketGrid(in.table, in.n, tolerance, grid);
      std::vector<uint32_t> hits;
      offered += BucketHits(grid, in.queries.data(), static_cast<int>(in.queries.size()), hits);
    }
  }
  EXPECT_LT(8 * offered, windows);
  for (int n : {0, 1}) {
    const MinutiaList few = BuildMinutiaList(Working(SpreadMinutiae(n, 40)), 1, 0);
    SupportGrid grid;
    BuildBucketGrid(PairTable(few), static_cast<int>(few.size()), 11, grid);
    const PairEntry query{0, 0, 0, 0};
    std::vector<uint32_t> hits;
    EXPECT_EQ(grid.words, 0);
    EXPECT_EQ(BucketHits(grid, &query, 1, hits), 0u) << n;
  }
}

// The chain's single walk against the search at each step: pairs in list
// order with many equal values (ties go to the first in list order), minutiae
// used beforehand, and room for none, a few or every pair.
TEST(CoreMatch, ChainWalkTakesThePairsOfTheStepwiseSearch) {
  struct Case {
    const char* name;
    int nF, nS, density, values, room;
  };
  const Case kCases[] = {{"ties", 20, 20, 30, 3, 19},     {"distinct", 40, 40, 20, 100000, 39},
                         {"no room", 10, 12, 50, 5, 0},   {"little room", 30, 25, 40, 4, 3},
                         {"dense", 40, 40, 90, 2, 39},    {"none", 8, 8, 0, 3, 7}};
  for (const Case& c : kCases)
    for (unsigned seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(seed));
      std::mt19937 random(seed + 31 * c.nF);
      std::vector<ChainCandidate> pairs;
      for (int i = 0; i < c.nF; ++i)
        for (int j = 0; j < c.nS; ++j)
          if (static_cast<int>(random() % 100) < c.density)
            pairs.push_back({i, j, 1 + static_cast<int>(random() % c.values)});
      std::vector<uint8_t> used1(c.nF), used2(c.nS);
      for (uint8_t& u : used1) u = random() % 6 == 0;
      for (uint8_t& u : used2) u = random() % 6 == 0;
      std::vector<ChainCandidate> plainPairs = pairs, fastPairs = pairs;
      std::vector<uint8_t> plain1 = used1, plain2 = used2, fast1 = used1, fast2 = used2;
      // The fast walk's output starts with leftovers of an earlier chain.
      std::vector<ChainCandidate> plain, fast = {{1, 2, 3}, {4, 5, 6}};
      TakeChain(plainPairs, plain1.data(), plain2.data(), c.room, Path::kPlain, plain);
      TakeChain(fastPairs, fast1.data(), fast2.data(), c.room, Path::kFast, fast);
      ASSERT_EQ(fast.size(), plain.size());
      for (size_t t = 0; t < plain.size(); ++t) {
        EXPECT_EQ(fast[t].i, plain[t].i) << t;
        EXPECT_EQ(fast[t].j, plain[t].j) << t;
        EXPECT_EQ(fast[t].value, plain[t].value) << t;
      }
      EXPECT_EQ(fast1, plain1);
      EXPECT_EQ(fast2, plain2);
      EXPECT_LE(static_cast<int>(plain.size()), c.room);
    }
}

// The branch-free fold against its two tests, over differences of several turns.
TEST(CoreMatch, AngleDiffFoldsAsItsTwoTests) {
  for (int a = -720; a <= 720; ++a)
    for (int b = -720; b <= 720; b += 7) {
      int d = b - a;
      if (d > 180) d -= 360;
      if (d < -179) d += 360;
      ASSERT_EQ(AngleDiff(a, b), d) << a << " " << b;
    }
}

// Agreement sets as the searches give them (rows in list-1 order, a partner's
// agreements one run) over random candidate flags.
struct AgreementShape {
  const char* name;
  int nF, nS;
  int density;   // percent of pairs that are candidates
  int partners;  // most partners per row
  int run;       // most agreements per partner
  int spread;    // list-2 minutiae the agreements use
};
std::vector<Agreement> RandomAgreements(const AgreementShape& c, std::mt19937& random, std::vector<uint8_t>& flags) {
  flags.assign(static_cast<size_t>(c.nF) * c.nS, 0);
  for (uint8_t& f : flags) f = static_cast<int>(random() % 100) < c.density;
  std::vector<Agreement> agreements;
  for (int i = 0; i < c.nF; ++i) {
    if (c.nF < 2 || random() % 5 == 0) continue;  // a row without agreements
    // Distinct partners in a random order.
    std::vector<int> others;
    for (int k = 0; k < c.nF; ++k)
      if (k != i) others.push_back(k);
    std::shuffle(others.begin(), others.end(), random);
    const int partners = std::min<int>(c.partners ? random() % (c.partners + 1) : 0, others.size());
    for (int p = 0; p < partners; ++p) {
      const int k = others[p];
      const int run = 1 + static_cast<int>(random() % std::max(1, c.run));
      for (int a = 0; a < run; ++a) {
        const int r = static_cast<int>(random() % 91) - 45;
        int primary = 0, secondary = 0;
        Bins(r, primary, secondary);
        agreements.push_back({uint8_t(i), uint8_t(k), uint8_t(random() % c.spread), uint8_t(random() % c.nS),
                              uint8_t(random() % kDistanceSlack), uint8_t(primary), uint8_t(secondary)});
      }
    }
  }
  return agreements;
}

// A fast form, with AVX2 steps where there and without, against the plain
// row loop on one set: flags, records (those the rows never support left as
// they were) and the count left.
void ExpectSupportAsPlain(const std::vector<Agreement>& agreements, const AgreementShape& c,
                          const std::vector<uint8_t>& flags, SupportForm form) {
  std::vector<uint8_t> plain = flags;
  std::vector<int> plainSupport(flags.size() * kBins, -7);
  const int plainLeft = SupportFromAgreements(agreements, c.nF, c.nS, plain, plainSupport, Path::kPlain);
  EXPECT_EQ(plainLeft, std::count(plain.begin(), plain.end(), 1));
  for (Path path : {Path::kSse2, Path::kFast}) {
    std::vector<uint8_t> fast = flags;
    std::vector<int> fastSupport(flags.size() * kBins, -7);
    const int fastLeft = SupportFromAgreements(agreements, c.nF, c.nS, fast, fastSupport, path, form);
    ASSERT_EQ(fast, plain) << (path == Path::kSse2 ? "SSE2" : "");
    EXPECT_EQ(fastLeft, plainLeft);
    EXPECT_EQ(fastSupport, plainSupport);
  }
}

// Random agreement sets, each fast form against the plain row loop: rows
// without agreements, agreements of pairs that are no candidates, repeated
// (j, l) pairs, candidates of few list-2 minutiae so that some gather three
// supporters and others drop, which the later rows then see.
TEST(Support, RowLoopFromAgreementsEqualsThePlainOne) {
  const AgreementShape kCases[] = {{"empty", 12, 9, 50, 0, 0, 9},          {"sparse", 40, 40, 30, 6, 2, 40},
                                   {"crowded", 40, 40, 90, 39, 4, 6},      {"one row", 1, 30, 100, 0, 3, 30},
                                   {"one column", 25, 1, 100, 24, 3, 1},   {"no candidates", 20, 20, 0, 19, 3, 20},
                                   {"long runs", 30, 45, 70, 10, 12, 8},   {"largest", 255, 60, 40, 20, 3, 60}};
  for (const AgreementShape& c : kCases)
    for (unsigned seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(seed));
      std::mt19937 random(seed * 7919 + c.nF);
      std::vector<uint8_t> flags;
      const std::vector<Agreement> agreements = RandomAgreements(c, random, flags);
      // Twice on the same thread: what a form keeps between calls changes nothing.
      for (SupportForm form : {SupportForm::kRows, SupportForm::kWalk, SupportForm::kChoose}) {
        SCOPED_TRACE(static_cast<int>(form));
        ExpectSupportAsPlain(agreements, c, flags, form);
        ExpectSupportAsPlain(agreements, c, flags, form);
      }
      // A partner's agreements in another order give the same (a search may
      // offer a partner's hits in any order).
      std::vector<uint8_t> plain = flags;
      std::vector<int> plainSupport(flags.size() * kBins, -7);
      const int plainLeft = SupportFromAgreements(agreements, c.nF, c.nS, plain, plainSupport, Path::kPlain);
      std::vector<Agreement> reordered = agreements;
      for (size_t a = 0, b = 0; a < reordered.size(); a = b) {
        while (b < reordered.size() && reordered[b].row == reordered[a].row &&
               reordered[b].partner == reordered[a].partner)
          ++b;
        std::shuffle(reordered.begin() + a, reordered.begin() + b, random);
      }
      for (SupportForm form : {SupportForm::kRows, SupportForm::kWalk, SupportForm::kChoose})
        for (Path path : {Path::kPlain, Path::kSse2, Path::kFast}) {
          std::vector<uint8_t> left = flags;
          std::vector<int> support(flags.size() * kBins, -7);
          EXPECT_EQ(SupportFromAgreements(reordered, c.nF, c.nS, left, support, path, form), plainLeft);
          EXPECT_EQ(left, plain);
          EXPECT_EQ(support, plainSupport);
        }
      if (std::string(c.name) == "crowded") {
        std::vector<uint8_t> plain = flags;
        std::vector<int> support;
        const int left = SupportFromAgreements(agreements, c.nF, c.nS, plain, support, Path::kPlain);
        EXPECT_GT(left, 0);
        EXPECT_LT(left, std::count(flags.begin(), flags.end(), 1));
      }
    }
}

// The fast walk stamps its pair words with their row, 255 rows a call here, and
// starts its stamps again every 257 such calls: one set of agreements each
// 257 calls, rows without agreements between, so that the later sets meet the
// stamps of the earlier ones on the words those left.
TEST(Support, RowStampsStartAgainWithoutStaleWords) {
  const AgreementShape dense = {"dense", 255, 12, 70, 12, 3, 12}, none = {"none", 255, 12, 70, 0, 0, 12};
  std::mt19937 random(2024);
  std::vector<uint8_t> denseFlags, noFlags;
  const std::vector<Agreement> agreements = RandomAgreements(dense, random, denseFlags);
  const std::vector<Agreement> empty = RandomAgreements(none, random, noFlags);
  ASSERT_TRUE(empty.empty());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExpectSupportAsPlain(agreements, dense, denseFlags, SupportForm::kWalk);
    if (HasFatalFailure()) return;
    for (int call = 1; call < 257; ++call) ExpectSupportAsPlain(empty, none, noFlags, SupportForm::kWalk);
  }
}

// Candidates eight and sixteen at a time in 16-bit lanes against the scalar loop: turned
// lists of every orientation, row lengths around the vector width, offsets and
// direction differences at the limits (200 pixels, 45 degrees, the half turn),
// coordinates too large for 16-bit offsets (the scalar path then) and
// directions outside -179..180 (the unfolded path). Every flag is written, over
// whatever the buffer held.
TEST(CoreMatch, VectorCandidatesEqualThePlainLoop) {
  std::vector<std::pair<MinutiaList, MinutiaList>> cases;
  for (int n : {1, 7, 8, 9, 15, 16, 17, 40, 60})
    for (int orientation = 1; orientation <= 4; ++orientation)
      cases.push_back({BuildMinutiaList(Working(SpreadMinutiae(n, 60 + n)), orientation, 0),
                       BuildMinutiaList(Working(SpreadMinutiae(std::max(1, 61 - n), 90 + n)), 1, 0)});
  // Every offset from -202 to 202 and every direction difference against one minutia.
  MinutiaList one = {{100, 100, 0, 200, 0}}, edges;
  for (int d = -202, a = -179; d <= 202; ++d, a = a == 180 ? -179 : a + 1)
    edges.push_back({100 + d, 100 + (d * 7) % 203, a, 200, static_cast<int>(edges.size())});
  cases.push_back({one, edges});
  cases.push_back({edges, one});
  MinutiaList far = edges;
  far[3].x = 40000;
  cases.push_back({one, far});
  MinutiaList unfolded = edges;
  unfolded[5].angle = 200;
  unfolded[9].angle = -190;
  cases.push_back({one, unfolded});
  for (const auto& [l1, l2] : cases) {
    const size_t size = l1.size() * l2.size();
    std::vector<uint8_t> plain(size, 7);
    int plainCount = 0, plainCovered = 0;
    MarkCandidates(l1, l2, plain, plainCount, plainCovered, Path::kPlain);
    EXPECT_EQ(plainCount, std::count(plain.begin(), plain.end(), 1));
    EXPECT_EQ(size - plainCount, std::count(plain.begin(), plain.end(), 0));
    // The SSE2 loop, sixteen at a time where AVX2 is there and 32 where AVX-512 is.
    for (Path path : kVectorPaths) {
      std::vector<uint8_t> fast(size, 5);
      int fastCount = 0, fastCovered = 0;
      MarkCandidates(l1, l2, fast, fastCount, fastCovered, path);
      ASSERT_EQ(fast, plain) << l1.size() << " x " << l2.size() << PathName(path);
      EXPECT_EQ(fastCount, plainCount);
      EXPECT_EQ(fastCovered, plainCovered);
    }
  }
}

// Hits of the grid search tested eight and sixteen at a time against one at a time: every
// entry of one table against every entry of another (distances far apart
// included), for tolerances from far below zero to far beyond a half turn,
// coarse or not, and counts that leave a partial last block.
TEST(Support, VectorHitTestsEqualThePlainOnes) {
  const MinutiaList l1 = BuildMinutiaList(Working(SpreadMinutiae(23, 70)), 1, 0);
  MinutiaList l2 = BuildMinutiaList(Working(Impression(SpreadMinutiae(23, 70), 71, 2, 1)), 3, 0);
  l2.push_back({30000, 30000, 90, 200, 99});  // distances at the top of the entries' range
  const auto t1 = PairTable(l1), t2 = PairTable(l2);
  std::vector<uint32_t> hits;
  for (uint32_t q = 0; q < t1.size(); q += 7)
    for (uint32_t e = 0; e < t2.size(); ++e) hits.push_back(q << 16 | e);
  for (int tolerance : {-100, -1, 0, 5, 11, 12, 35, 170, 171, 179, 180, 359, 400, 40000})
    for (bool coarse : {false, true})
      for (size_t h : {hits.size(), hits.size() - 3, size_t{5}, size_t{21}}) {
        HitTests plain;
        TestHits(hits.data(), h, t1.data(), t2.data(), tolerance, coarse, plain, Path::kPlain);
        // The SSE2 tests, sixteen at a time where AVX2 is there and 32 where AVX-512 is.
        for (Path path : kVectorPaths) {
          SCOPED_TRACE(std::to_string(tolerance) + (coarse ? " coarse " : " ") + std::to_string(h) + PathName(path));
          // Every hit's outcome written, over whatever the buffers held.
          HitTests fast;
          fast.pass.assign(h + 64, 0xEE);
          fast.rho.assign(h + 64, -1);
          fast.dd.assign(h + 64, -1);
          TestHits(hits.data(), h, t1.data(), t2.data(), tolerance, coarse, fast, path);
          for (size_t c = 0; c < h; ++c) {
            ASSERT_EQ(fast.pass[c], plain.pass[c]) << c;
            if (!plain.pass[c]) continue;
            ASSERT_EQ(fast.rho[c], plain.rho[c]) << c;
            ASSERT_EQ(fast.dd[c], plain.dd[c]) << c;
          }
        }
        if (tolerance >= 11 && h > 21) {
          EXPECT_GT(std::count_if(plain.pass.begin(), plain.pass.begin() + h, [](uint8_t p) { return p != 0; }), 0);
        }
      }
}

// Hits of a window gathered without a branch per bit against the bit scan:
// windows of every start and end (so every word boundary) over words of 0, 1,
// 2, 4, 5, 8, 9 and 64 common bits (bits 0 and 63 among them), read as the
// window's words in one or more steps (fewer words first, then the rest), one
// more and more than the unrolled forms take; the fast form writes at most one
// hit past the end it returns.
TEST(Support, GatheredWindowsEqualTheBitScan) {
  struct Case {
    const char* name;
    std::vector<int> bitsPerWord;
  };
  const Case kCases[] = {{"sparse", {0, 1, 0, 1, 2, 0}}, {"dense", {4, 5, 8, 9, 64, 3}}, {"full", {64, 64, 64}},
                         {"empty", {0, 0, 0, 0}},         {"one word", {5}},            {"edges", {2, 1, 64, 0, 2}},
                         {"long", {1, 0, 2, 0, 9, 0, 1, 64, 5, 0}}};
  constexpr uint32_t kTag = 5u << 16, kUnwritten = 0xFFFFFFFFu;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int words = static_cast<int>(c.bitsPerWord.size());
    std::mt19937_64 random(words);
    // n1 & n2 = the pattern: each holds it and half of some noise.
    std::vector<uint64_t> n1(words), n2(words);
    for (int w = 0; w < words; ++w) {
      uint64_t pattern = 0;
      const int bits = c.bitsPerWord[w];
      if (bits >= 2) pattern = 1 | uint64_t{1} << 63;
      while (std::popcount(pattern) < bits) pattern |= uint64_t{1} << (random() % 64);
      const uint64_t noise = random();
      n1[w] = pattern | noise;
      n2[w] = pattern | ~noise;
    }
    const int entries = 64 * words;
    std::vector<uint32_t> plain(entries + 2), fast(entries + 9);
    for (int lo = 0; lo < entries; ++lo)
      for (int hi = lo + 1; hi <= entries; ++hi) {
        int common = 0;
        for (int e = lo; e < hi; ++e) common += (n1[e / 64] & n2[e / 64]) >> (e % 64) & 1;
        const size_t h = GatherWindow(n1.data(), n2.data(), lo, hi, 0, kTag, plain.data(), Path::kPlain) - plain.data();
        ASSERT_EQ(h, static_cast<size_t>(common)) << lo << ".." << hi;
        const int own = (hi - 1) / 64 - lo / 64 + 1;
        for (int span : {1, own - 1, own + 1, 9}) {
          std::fill_n(fast.begin(), h + 9, kUnwritten);
          const size_t f = GatherWindow(n1.data(), n2.data(), lo, hi, span, kTag, fast.data()) - fast.data();
          ASSERT_EQ(f, h) << lo << ".." << hi << " span " << span;
          ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + h, fast.begin())) << lo << ".." << hi << " span " << span;
          ASSERT_TRUE(std::all_of(fast.begin() + h + 1, fast.begin() + h + 9, [](uint32_t x) { return x == kUnwritten; }));
        }
      }
  }
}

// Agreements with each run of one (row, partner) in (j, l) order, and loose
// agreements with each run of one (u, v) in (f, g) order: the order a search
// through buckets leaves free.
auto Pair(const Agreement& g) { return std::tie(g.row, g.partner); }
auto Pair(const LooseAgreement& x) { return std::tie(x.u, x.v); }
auto Other(const Agreement& g) { return std::tie(g.j, g.l); }
auto Other(const LooseAgreement& x) { return std::tie(x.f, x.g); }
template <class T>
std::vector<T> WithinPartnersInOrder(std::vector<T> a) {
  for (size_t x = 0, y = 0; x < a.size(); x = y) {
    while (y < a.size() && Pair(a[y]) == Pair(a[x])) ++y;
    std::sort(a.begin() + x, a.begin() + y, [](const T& p, const T& q) { return Other(p) < Other(q); });
  }
  return a;
}

bool SameAgreements(const std::vector<Agreement>& a, const std::vector<Agreement>& b) {
  auto fields = [](const Agreement& g) {
    return std::array<int, 7>{g.row, g.partner, g.j, g.l, g.distance, g.primary, g.secondary};
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const Agreement& x, const Agreement& y) { return fields(x) == fields(y); });
}
// Agreements with each row's in one order (the support of a row does not depend on it).
std::vector<Agreement> WithinRowsInOrder(std::vector<Agreement> a) {
  auto fields = [](const Agreement& g) {
    return std::array<int, 7>{g.row, g.partner, g.j, g.l, g.distance, g.primary, g.secondary};
  };
  std::stable_sort(a.begin(), a.end(), [&](const Agreement& p, const Agreement& q) { return fields(p) < fields(q); });
  return a;
}
bool SameLoose(const std::vector<LooseAgreement>& a, const std::vector<LooseAgreement>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LooseAgreement& x, const LooseAgreement& y) {
    return x.u == y.u && x.v == y.v && x.f == y.f && x.g == y.g;
  });
}

// The lists searched by the fast searches' test, each against another with
// candidates dense or sparse (and some rows without any).
struct SearchInput {
  std::string name;
  std::vector<PairEntry> t1, t2;
  int nF, nS;
  std::vector<uint8_t> flags;
};
std::vector<SearchInput> SearchInputs() {
  const auto lists = VariedLists();
  std::mt19937 random(77);
  std::vector<SearchInput> inputs;
  for (size_t x = 0; x < lists.size(); ++x) {
    const auto& [name1, l1] = lists[x];
    const auto& [name2, l2] = lists[(x * 3 + 1) % lists.size()];
    SearchInput in{name1 + " x " + name2, PairTable(l1), PairTable(l2), static_cast<int>(l1.size()),
                   static_cast<int>(l2.size()), {}};
    in.flags.resize(static_cast<size_t>(in.nF) * in.nS);
    const unsigned density = x % 3 == 0 ? 95 : 40;
    for (uint8_t& f : in.flags) f = random() % 100 < density;
    // Rows without a candidate: rows searched that are not consecutive minutiae.
    if (x % 3 == 2)
      for (int i = 1; i < in.nF; i += 4) std::fill_n(&in.flags[static_cast<size_t>(i) * in.nS], in.nS, 0);
    inputs.push_back(std::move(in));
  }
  return inputs;
}
constexpr int kSearchTolerances[] = {0, 5, 11, 12, 35, 90, 170, 180, 400};

// The search through the bit sets and through the buckets (hits tested with
// SSE2 and, where there, AVX2) against the plain scan of whole distance
// windows: the same agreements in the same order (through the buckets, but
// for the order within a partner), and of the shared search the loose ones
// and the fixed side's count too, with a first pass's agreements or without
// (hits visited eight at a time, the rest one by one); for lists of 2 to 100
// minutiae, minutiae on one spot, foreign coordinates, directions at the
// wrap, candidates dense and sparse (and rows without any), tolerances from
// none to beyond a half turn, coarse or not, and grids of a wider tolerance.
// One test for each pair of lists, tolerance and coarseness, so that they run
// side by side; the next test counts what they compare.
struct SearchCase {
  int input, tolerance;
  bool coarse;
};
class FastSearches : public ::testing::TestWithParam<SearchCase> {};

std::vector<SearchCase> SearchCases() {
  std::vector<SearchCase> cases;
  for (int x = 0; x < kVariedLists; ++x)
    for (int tolerance : kSearchTolerances)
      for (bool coarse : {false, true}) cases.push_back({x, tolerance, coarse});
  return cases;
}

TEST_P(FastSearches, FindThePlainScansAgreements) {
  const SearchInput in = SearchInputs()[GetParam().input];
  const int tolerance = GetParam().tolerance;
  const bool coarse = GetParam().coarse;
  const auto& [name, t1, t2, nF, nS, flags] = in;
  for (int wider : {0, 1, 9})
    for (bool buckets : {false, true}) {
      SCOPED_TRACE(name + " " + std::to_string(tolerance) + (coarse ? " coarse +" : " +") + std::to_string(wider) +
                   (buckets ? " buckets" : " bit sets"));
      CoreOptions o;
      o.tolerance = tolerance;
      o.coarse = coarse;
      SupportGrid grid;
      if (buckets)
        BuildBucketGrid(t2, nS, tolerance + wider, grid);
      else
        BuildGrid(t2, nS, tolerance + wider, grid, Path::kSse2);
      std::vector<Agreement> plain, fast;
      FindAgreements(t1, nF, grid, nS, o, flags, plain, Path::kPlain);
      // Through the buckets, a partner's agreements in their (j, l) order on both sides.
      auto order = [&](const auto& found) { return buckets ? WithinPartnersInOrder(found) : found; };
      for (Path path : kVectorPaths) {
        FindAgreements(t1, nF, grid, nS, o, flags, fast, path);
        ASSERT_TRUE(SameAgreements(order(fast), order(plain)))
            << PathName(path) << " " << fast.size() << " " << plain.size();
      }
      if (wider == 0 || !CanShareAgreements(o)) continue;
      // With a first pass's agreements and, as before a second pass, without.
      for (bool first : {true, false}) {
        SharedAgreements plainShared, fastShared;
        std::vector<Agreement> plainFirst, fastFirst;
        FindLooseAgreements(t1, nF, grid, o, plainShared, first ? &flags : nullptr, nS,
                            first ? &plainFirst : nullptr, Path::kPlain);
        if (first) {
          ASSERT_TRUE(SameAgreements(plainFirst, plain));
        }
        for (Path path : kVectorPaths) {
          FindLooseAgreements(t1, nF, grid, o, fastShared, first ? &flags : nullptr, nS,
                              first ? &fastFirst : nullptr, path);
          ASSERT_TRUE(SameAgreements(order(fastFirst), order(plainFirst))) << PathName(path);
          ASSERT_EQ(fastShared.nFixed, plainShared.nFixed) << first;
          for (int p = 0; p < kLaterPasses; ++p)
            ASSERT_TRUE(SameLoose(order(fastShared.byTurned[p]), order(plainShared.byTurned[p])))
                << p << " " << first;
        }
      }
      // The first pass's agreements where the grid's list is list 1: those of the search the other way round.
      if (tolerance != 11 || wider != 1) continue;
      std::vector<uint8_t> turnedFlags(flags.size());
      for (int i = 0; i < nF; ++i)
        for (int j = 0; j < nS; ++j) turnedFlags[static_cast<size_t>(j) * nF + i] = flags[i * nS + j];
      SupportGrid grid1;
      BuildGrid(t1, nF, tolerance + wider, grid1, Path::kSse2);
      std::vector<Agreement> expected, fixedFirst;
      FindAgreements(t2, nS, grid1, nF, o, turnedFlags, expected, Path::kPlain);
      for (Path path : kVectorPaths) {
        SharedAgreements shared;
        FindLooseAgreements(t1, nF, grid, o, shared, &turnedFlags, nF, &fixedFirst, path, true);
        ASSERT_TRUE(SameAgreements(WithinRowsInOrder(fixedFirst), WithinRowsInOrder(expected)))
            << "fixed first" << PathName(path) << " " << fixedFirst.size() << " " << expected.size();
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Support, FastSearches, ::testing::ValuesIn(SearchCases()),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                           return "Lists" + std::to_string(info.param.input) + "Tolerance" +
                                  std::to_string(info.param.tolerance) + (info.param.coarse ? "Coarse" : "");
                         });

// The cases of the fast searches' tests compare many agreements: the plain
// scan finds over 100,000 of them and of loose ones, through a grid of a
// wider tolerance.
TEST(Support, FastSearchCasesHoldManyAgreements) {
  const auto inputs = SearchInputs();
  ASSERT_EQ(inputs.size(), static_cast<size_t>(kVariedLists)) << "the sharded tests take every list";
  size_t exact = 0, loose = 0;
  for (const SearchCase& c : SearchCases()) {
    const auto& [name, t1, t2, nF, nS, flags] = inputs[c.input];
    CoreOptions o;
    o.tolerance = c.tolerance;
    o.coarse = c.coarse;
    SupportGrid grid;
    BuildGrid(t2, nS, c.tolerance + 1, grid, Path::kSse2);
    std::vector<Agreement> plain;
    FindAgreements(t1, nF, grid, nS, o, flags, plain, Path::kPlain);
    exact += plain.size();
    if (!CanShareAgreements(o)) continue;
    SharedAgreements shared;
    FindLooseAgreements(t1, nF, grid, o, shared, &flags, nS, &plain, Path::kPlain);
    for (const auto& passes : shared.byTurned) loose += passes.size();
  }
  EXPECT_GT(exact, 100000u);
  EXPECT_GT(loose, 100000u);
}

// Pair tables built four and eight entries at a time against the scalar loops: every
// entry, mirrored or not, and the geometry kept for turned copies, for lists of
// every length up to the largest (rows ending anywhere in a block of four or
// eight), minutiae on one spot, offsets on axes and diagonals, foreign
// coordinates at the ends of the 16-bit range and about the largest that
// single-precision distances take, and directions at the wrap and beyond it.
TEST(PairTable, VectorRowsEqualThePlainLoops) {
  std::vector<std::pair<std::string, MinutiaList>> lists;
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 40, 60})
    lists.push_back({"spread " + std::to_string(n), BuildMinutiaList(Working(SpreadMinutiae(n, 40 + n)), 1, 0)});
  lists.push_back({"crowded", BuildMinutiaList(Working(Crowded(30, 9)), 1, 0)});
  MinutiaList foreign;
  std::mt19937 random(11);
  for (int i = 0; i < 37; ++i) {
    const int edge[] = {0, 1, 65534, 65535, static_cast<int>(random() % 65536)};
    foreign.push_back({edge[random() % 5], edge[random() % 5], static_cast<int>(random() % 360) - 179, 200, i});
  }
  lists.push_back({"foreign", foreign});
  // Many offsets on axes and diagonals, and minutiae on one spot.
  MinutiaList lattice;
  for (int i = 0; i < 45; ++i) lattice.push_back({10 * (i % 7), 10 * (i / 7) + (i == 44 ? -60 : 0), 7 * i - 150, 200, i});
  lists.push_back({"lattice", lattice});
  // Offsets about the largest that single-precision roots take, whose squares
  // come near squares of integers, and some just beyond it whose
  // single-precision roots would truncate one too high.
  MinutiaList far;
  for (int i = 0; i < 29; ++i) {
    const int offsets[] = {0, 1, 2895, 2896, 2897, 4095, 4096, 4097, 5793, 46340};
    far.push_back({offsets[i % 10], offsets[(i * 3 + 1) % 10], 12 * i - 170, 200, i});
  }
  for (const auto& [x, y] :
       {std::pair{5000, 5000}, {5000 + 3029, 5000 + 3021}, {5000 - 3652, 5000 + 1892}, {5000 + 606, 5000 - 4458}})
    far.push_back({x, y, 10, 200, static_cast<int>(far.size())});
  lists.push_back({"far", far});
  // Directions beyond the half turn, as lists from elsewhere may hold them.
  MinutiaList unfolded = BuildMinutiaList(Working(SpreadMinutiae(21, 7)), 1, 0);
  for (size_t i = 0; i < unfolded.size(); i += 4) unfolded[i].angle += i % 8 ? 360 : -360;
  lists.push_back({"unfolded", unfolded});
  for (auto& named : VariedLists()) lists.push_back(std::move(named));
  for (const auto& [name, list] : lists)
    for (bool mirrored : {true, false}) {
      PairBase plainBase;
      std::vector<PairEntry> plain;
      PairTable(list, plain, mirrored, plainBase, Path::kPlain);
      const int n = static_cast<int>(list.size());
      // The SSE2 rows, eight at a time where AVX2 is there and sixteen where
      // AVX-512 is (with and without the kept geometry).
      for (int form = 0; form < 4; ++form) {
        SCOPED_TRACE(name + (mirrored ? " mirrored " : " ") + kVectorPathNames[form]);
        PairBase fastBase;
        std::vector<PairEntry> fast;
        if (form < 3)
          PairTable(list, fast, mirrored, fastBase, kVectorPaths[form]);
        else
          PairTable(list, fast, mirrored);
        ASSERT_EQ(fast.size(), plain.size());
        for (int i = 0; i < n; ++i)
          for (int k = mirrored ? 0 : i; k < n; ++k) ASSERT_EQ(fast[i * n + k], plain[i * n + k]) << i << " " << k;
        for (int i = 0; form < 3 && i < n; ++i)
          for (int k = i + 1; k < n; ++k) {
            ASSERT_EQ(fastBase.d[i * n + k], plainBase.d[i * n + k]) << i << " " << k;
            ASSERT_EQ(fastBase.degrees[i * n + k], plainBase.degrees[i * n + k]) << i << " " << k;
            for (int turn = 0; turn < kTurns; ++turn)
              ASSERT_EQ(fastBase.turned[turn][i * n + k], plainBase.turned[turn][i * n + k]) << i << " " << k;
          }
      }
    }
}

// Later passes take the turned side's table from the first pass's geometry:
// the same entries as a table of their own, with or without mirrored entries.
TEST(PairTable, TurnedListsGiveTheTablesOfTheirOwn) {
  auto t = SpreadMinutiae(45, 31);
  t[3].y = 10;  // left out by the quarter turns
  t[7].y = 290;
  const WorkingTemplate working = Working(WithQualities(t, 5));
  const int kQuarterTurns[5] = {0, 0, 1, -1, 2};
  for (int quality : {0, 100}) {
    PairBase base;
    std::vector<PairEntry> first;
    PairTable(BuildMinutiaList(working, 1, quality), first, true, base);
    EXPECT_EQ(first, PairTable(BuildMinutiaList(working, 1, quality)));
    for (int orientation = 2; orientation <= 4; ++orientation)
      for (bool mirrored : {true, false}) {
        SCOPED_TRACE(std::to_string(quality) + " " + std::to_string(orientation) + " " + std::to_string(mirrored));
        const MinutiaList list = BuildMinutiaList(working, orientation, quality);
        const int n = static_cast<int>(list.size());
        std::vector<PairEntry> turned;
        TurnedPairTable(list, base, kQuarterTurns[orientation], turned, mirrored);
        const std::vector<PairEntry> own = PairTable(list);
        ASSERT_EQ(turned.size(), own.size());
        for (int i = 0; i < n; ++i)
          for (int k = mirrored ? 0 : i + 1; k < n; ++k) ASSERT_EQ(turned[i * n + k], own[i * n + k]) << i << " " << k;
        // Entries computed one at a time when read, in any order, twice.
        TurnedEntries entries;
        entries.Reset(list, base, kQuarterTurns[orientation]);
        for (int pass = 0; pass < 2; ++pass)
          for (int i = n - 1; i >= 0; --i)
            for (int k = 0; k < n; ++k) ASSERT_EQ(entries.At(i, k), own[i * n + k]) << i << " " << k;
        // And many at a time, in a shuffled order, counts ending anywhere in a block of eight.
        // (Pairs in the high half, other bits in the low one.)
        std::vector<uint32_t> pairs;
        for (int i = 0; i < n; ++i)
          for (int k = 0; k < n; ++k) pairs.push_back(static_cast<uint32_t>(i << 24 | k << 16 | (i * k & 0xFFFF)));
        std::shuffle(pairs.begin(), pairs.end(), std::mt19937(orientation));
        for (size_t count : {pairs.size(), size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}}) {
          std::vector<PairEntry> many(count + 1, PairEntry{-1, -1, -1, -1});
          entries.At(pairs.data(), count, 16, many.data());
          for (size_t c = 0; c < count; ++c) {
            const int i = pairs[c] >> 24, k = pairs[c] >> 16 & 0xFF;
            ASSERT_EQ(many[c], own[i * n + k]) << i << " " << k;
          }
          ASSERT_EQ(many[count], (PairEntry{-1, -1, -1, -1})) << "written past the count";
        }
      }
  }
  // A list that is not the base's: the plain table.
  PairBase other;
  std::vector<PairEntry> unused, turned;
  PairTable(BuildMinutiaList(Working(SpreadMinutiae(10, 2)), 1, 0), unused, true, other);
  const MinutiaList list = BuildMinutiaList(working, 2, 0);
  TurnedPairTable(list, other, 1, turned, true);
  EXPECT_EQ(turned, PairTable(list));
  TurnedEntries entries;
  entries.Reset(list, other, 1);
  const int n = static_cast<int>(list.size());
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) ASSERT_EQ(entries.At(i, k), turned[i * n + k]) << i << " " << k;
  std::vector<uint32_t> pairs;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) pairs.push_back(static_cast<uint32_t>(i << 8 | k));
  std::vector<PairEntry> many(pairs.size());
  entries.At(pairs.data(), pairs.size(), 0, many.data());
  EXPECT_EQ(many, turned);
  // Directions from elsewhere, beyond the half turn: many at a time as one at a time.
  PairBase base;
  PairTable(BuildMinutiaList(working, 1, 0), unused, false, base);
  const std::vector<int> kDirections[] = {{400, -1000, 181, -180}, {1 << 24, -(1 << 23) - 5, 359}};
  for (const auto& directions : kDirections) {
    MinutiaList far = list;
    for (size_t i = 0; i < directions.size(); ++i) far[3 * i + 1].angle = directions[i];
    SCOPED_TRACE(far[1].angle);
    entries.Reset(far, base, 1);
    std::vector<PairEntry> fast(pairs.size()), plain(pairs.size());
    entries.At(pairs.data(), pairs.size(), 0, fast.data());
    for (size_t c = 0; c < pairs.size(); ++c) plain[c] = entries.At(pairs[c] >> 8 & 0xFF, pairs[c] & 0xFF);
    EXPECT_EQ(fast, plain);
    EXPECT_NE(fast, turned);
  }
}

// The later passes' agreements gathered without branches, their turned
// entries eight at a time, against the plain gathering: the same agreements in
// the same order, for turned sides shorter and longer than the fixed one (list
// 1 or list 2), candidates sparse, dense and all, with and without the turned
// entries read through TurnedEntries, and more agreements than a block holds.
TEST(Support, PassAgreementsEqualThePlainGathering) {
  const int kQuarterTurns[5] = {0, 0, 1, -1, 2};
  struct Case {
    std::string name;
    std::vector<MinutiaRecord> fixed, turned;
  };
  std::vector<Case> cases;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const auto a = SpreadMinutiae(40, seed + 900);
    cases.push_back({"genuine", a, Impression(a, seed + 910, 2, -3)});
    cases.push_back({"impostor", a, SpreadMinutiae(40, seed + 920)});
    cases.push_back({"longer turned", a, SpreadMinutiae(60, seed + 930)});
    cases.push_back({"shorter turned", SpreadMinutiae(60, seed + 940), Impression(a, seed + 950, -1, 1)});
  }
  // Turned minutiae that the quarter turns leave out.
  for (Case& c : cases) c.turned[3].y = 10, c.turned[7].y = 290, c.turned[12].y = 5;
  long agreements = 0;
  size_t largest = 0;
  for (const Case& c : cases)
    for (bool coarse : {false, true}) {
      CoreOptions o;
      o.coarse = coarse;
      const MinutiaList fixed = BuildMinutiaList(Working(c.fixed), 1, 0);
      const int nFixed = static_cast<int>(fixed.size());
      const std::vector<PairEntry> fixedTable = PairTable(fixed);
      SupportGrid grid;
      BuildGrid(fixedTable, nFixed, o.tolerance + 1, grid);
      const WorkingTemplate turnedTemplate = Working(c.turned);
      const MinutiaList first = BuildMinutiaList(turnedTemplate, 1, 0);
      PairBase base;
      std::vector<PairEntry> firstTable;
      PairTable(first, firstTable, false, base);
      for (bool many : {false, true}) {
      SharedAgreements shared;
      FindLooseAgreements(firstTable, static_cast<int>(first.size()), grid, o, shared);
      if (many) {
        // More than one block: the found agreements again and again, among
        // agreements of any pairs.
        if (coarse) continue;
        std::mt19937 random(7);
        const int nT = static_cast<int>(first.size());
        for (auto& later : shared.byTurned) {
          const std::vector<LooseAgreement> real = later;
          while (later.size() < 12000) {
            const int u = static_cast<int>(random() % nT), v = static_cast<int>(random() % nT);
            const int f = static_cast<int>(random() % nFixed), g = static_cast<int>(random() % nFixed);
            if (u < v && f != g) later.push_back({uint8_t(u), uint8_t(v), uint8_t(f), uint8_t(g)});
            if (later.size() % 100 == 0) later.insert(later.end(), real.begin(), real.end());
          }
        }
        shared.nFixed = nFixed;
      }
      for (int orientation = 2; orientation <= 4; ++orientation) {
        const MinutiaList list = BuildMinutiaList(turnedTemplate, orientation, 0);
        const int n = static_cast<int>(list.size());
        const bool turnedFirst = n <= nFixed;
        const int nF = turnedFirst ? n : nFixed, nS = turnedFirst ? nFixed : n;
        std::vector<int> position(first.size(), -1);
        for (size_t u = 0; u < first.size(); ++u)
          for (int p = 0; p < n; ++p)
            if (list[p].index == first[u].index) position[u] = p;
        if (!turnedFirst) {
          // The runs by fixed pair, in the order of the plain grouping.
          SharedAgreements plain = shared;
          GroupByFixed(plain, orientation - 2, Path::kPlain);
          GroupByFixed(shared, orientation - 2);
          const auto& a = plain.byFixed[orientation - 2];
          const auto& b = shared.byFixed[orientation - 2];
          ASSERT_EQ(a.size(), b.size());
          for (size_t g = 0; g < a.size(); ++g) ASSERT_EQ(std::memcmp(&a[g], &b[g], sizeof a[g]), 0) << g;
        }
        TurnedEntries entries;
        entries.Reset(list, base, kQuarterTurns[orientation]);
        std::vector<PairEntry> turnedTable;
        TurnedPairTable(list, base, kQuarterTurns[orientation], turnedTable, !turnedFirst);
        std::mt19937 random(orientation);
        for (int density : {30, 70, 100})
          for (bool read : {true, false}) {
            SCOPED_TRACE(c.name + " orientation " + std::to_string(orientation) + " density " +
                         std::to_string(density) + (coarse ? " coarse" : "") + (read ? " read" : " table") +
                         (many ? " many" : ""));
            std::vector<uint8_t> candidate(static_cast<size_t>(nF) * nS);
            for (uint8_t& flag : candidate) flag = static_cast<int>(random() % 100) < density;
            candidate[0] = 1;  // the place that pairs left out read
            const PassAgreements pass{&shared, orientation - 2, turnedFirst, &position, nullptr,
                                      read ? &entries : nullptr};
            const std::vector<PairEntry>& t1 = turnedFirst ? turnedTable : fixedTable;
            const std::vector<PairEntry>& t2 = turnedFirst ? fixedTable : turnedTable;
            std::vector<Agreement> plain, fast;
            PassAgreementsFor(pass, t1, nF, t2, nS, o, candidate, plain, Path::kPlain);
            PassAgreementsFor(pass, t1, nF, t2, nS, o, candidate, fast);
            ASSERT_EQ(fast.size(), plain.size());
            for (size_t g = 0; g < plain.size(); ++g)
              ASSERT_EQ(std::memcmp(&fast[g], &plain[g], sizeof(Agreement)), 0) << "agreement " << g;
            agreements += static_cast<long>(plain.size());
            largest = std::max(largest, plain.size());
          }
      }
      }
    }
  EXPECT_GT(agreements, 50000);
  EXPECT_GT(largest, 2u * 4096);  // (each agreement listed twice, once per row)
}

// Each thread keeps its own buffers: passes running at once give the results
// of passes run one after another.
TEST(CoreMatch, ThreadsMatchingAtOnceGiveTheSameResults) {
  std::vector<std::pair<MinutiaList, MinutiaList>> pairs;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const auto a = SpreadMinutiae(25 + 4 * seed, seed);
    const auto b = seed % 2 ? SpreadMinutiae(30, seed + 40) : testing::Impression(a, seed, 3, -2);
    pairs.push_back({BuildMinutiaList(Working(a), 1, 0), BuildMinutiaList(Working(b), 1, 0)});
  }
  std::vector<double> alone;
  for (const auto& [l1, l2] : pairs) {
    CoreResult r;
    CoreMatch(l1, l2, {}, r);
    alone.push_back(r.score);
  }
  std::vector<std::vector<double>> seen(2);
  auto run = [&](int t) {
    for (int round = 0; round < 20; ++round)
      for (size_t p = 0; p < pairs.size(); ++p) {
        const size_t q = t ? pairs.size() - 1 - p : p;
        CoreResult r;
        CoreMatch(pairs[q].first, pairs[q].second, {}, r);
        if (round == 0) seen[t].push_back(r.score);
        if (r.score != alone[q]) ADD_FAILURE() << "thread " << t << " pair " << q;
      }
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(seen[0], alone);
  EXPECT_EQ(seen[1], std::vector<double>(alone.rbegin(), alone.rend()));
  EXPECT_GT(*std::max_element(alone.begin(), alone.end()), 0);
}

// Scrambled templates prepared once and compared from eight threads at once give
// the verdicts and scores of the library's one-at-a-time verification.
TEST(Verify, PreparedTemplatesFromManyThreadsGiveTheResultsOfOneAtATime) {
  std::vector<std::vector<uint8_t>> templates;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const auto a = SpreadMinutiae(20 + 5 * static_cast<int>(seed), seed);
    templates.push_back(Scrambled(a));
    templates.push_back(Scrambled(testing::Impression(a, seed + 9, 4, -3)));
  }
  const size_t n = templates.size();
  auto count = [&](size_t i) { return static_cast<int>(templates[i].size() / 6); };
  std::vector<MinutiaeVerdict> alone;
  {
    std::lock_guard lock(StateLock());
    State& s = GetState();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        const int r = VerifyTemplates(s, templates[i].data(), count(i), templates[j].data(), count(j));
        alone.push_back({r, s.lastScore});
      }
  }
  const MatchSettings settings = MatchSettings::Current();
  std::vector<std::shared_ptr<const PreparedMinutiae>> prepared;
  for (size_t i = 0; i < n; ++i) prepared.push_back(PrepareMinutiae(settings, templates[i].data(), count(i)));
  constexpr int kThreads = 8;
  std::vector<std::vector<MinutiaeVerdict>> seen(kThreads, std::vector<MinutiaeVerdict>(n * n));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < n * n; ++k) {
        const size_t pair = (k + static_cast<size_t>(t) * 11) % (n * n);
        seen[t][pair] = VerifyPrepared(settings, *prepared[pair / n], *prepared[pair % n]);
      }
    });
  for (auto& th : threads) th.join();
  int matches = 0;
  for (size_t k = 0; k < n * n; ++k) {
    matches += alone[k].result == 1;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t][k].result, alone[k].result) << "thread " << t << " pair " << k;
      EXPECT_EQ(seen[t][k].score, alone[k].score) << "thread " << t << " pair " << k;
    }
  }
  EXPECT_GE(matches, static_cast<int>(2 * n));  // each with itself and with its other impression
  for (int bad : {0, 3, 61}) EXPECT_EQ(PrepareMinutiae(settings, templates[0].data(), bad), nullptr) << bad;
  EXPECT_EQ(PrepareMinutiae(settings, nullptr, 10), nullptr);
}

TEST(FinalScore, FewerThanThreeKeptPairsScoreZero) {
  CoreOptions options;
  EXPECT_EQ(FinalScore(30, 30, 2, 5000, 0, options), 0);
  EXPECT_GT(FinalScore(30, 30, 3, 5000, 0, options), 0);
  options.countGap = true;
  EXPECT_NEAR(FinalScore(30, 30, 30, 1000, 0, options), 1000 * 20 * 5 * 0.9, 1e-6);
  options.coarse = true;
  EXPECT_NEAR(FinalScore(30, 30, 30, 1000, 3, options), 1000 * 20 / (std::sqrt(3.0) + 1) * 1.1111111111111112, 1e-6);
}

TEST(Verify, SixteenStepDirectionsSwitchToCoarseMatching) {
  auto t = SpreadMinutiae(30, 23);
  for (auto& m : t) m.direction = static_cast<uint8_t>(m.direction / 16);
  State s = FreshState(1);
  const auto bytes = Scrambled(t);
  EXPECT_EQ(VerifyTemplates(s, bytes.data(), 30, bytes.data(), 30), 1);
  EXPECT_TRUE(s.coarseDirections);
  const auto fine = Scrambled(SpreadMinutiae(30, 23));
  EXPECT_EQ(VerifyTemplates(s, fine.data(), 30, fine.data(), 30), 1);
  EXPECT_FALSE(s.coarseDirections);
}

TEST(Verify, OrientationsOfBuildMinutiaList) {
  const WorkingTemplate t = {{100, 50, 0, 200}, {10, 280, 64, 200}, {255, 22, 200, 10}};
  struct Case {
    int orientation;
    size_t kept;
    int x, y, angle;
  };
  const Case cases[] = {{1, 3, 100, 50, 0}, {2, 2, 227, 122, 90}, {3, 2, 28, 177, -90}, {4, 3, 155, 249, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const MinutiaList list = BuildMinutiaList(t, c.orientation, 0);
    ASSERT_EQ(list.size(), c.kept);
    EXPECT_EQ(list[0].x, c.x);
    EXPECT_EQ(list[0].y, c.y);
    EXPECT_EQ(list[0].angle, c.angle);
  }
  EXPECT_EQ(BuildMinutiaList(t, 1, 100).size(), 2u) << "quality below the threshold left out";
}

TEST(Verify, LaterFailingPassesKeepTheBestScore) {
  // Every minutia lies above row 22, so the quarter-turn passes see no list.
  auto t = SpreadMinutiae(16, 24);
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].x = static_cast<uint16_t>(8 + 15 * i);
    t[i].y = static_cast<uint16_t>(4 + (i * 7) % 17);
  }
  const WorkingTemplate w = Working(t);
  State one = FreshState(1);
  ASSERT_EQ(VerifyWorking(one, w, w, false), 1);
  const int firstPass = one.lastScore;
  ASSERT_GT(firstPass, 0);
  State all = FreshState(5);
  all.threshold = firstPass + 1;
  all.directThreshold = true;
  VerifyWorking(all, w, w, false);
  EXPECT_GE(all.lastScore, firstPass);
}

// b such that the pass of orientation 2 (+90 degrees) sees a (minutiae above row 22 of a are left out).
std::vector<MinutiaRecord> QuarterTurnedBack(const std::vector<MinutiaRecord>& a) {
  std::vector<MinutiaRecord> b;
  for (const MinutiaRecord& m : a)
    if (m.y >= 22)
      b.push_back({static_cast<uint16_t>(m.y - 22), static_cast<uint16_t>(277 - m.x),
                   static_cast<uint8_t>(m.direction - 64), m.quality});
  return b;
}

// The passes' shared search for agreements against each pass searching on its
// own: same decisions, scores and pairings, whichever list is the shorter in
// each pass, for tolerances up to the largest that shares and one beyond it.
TEST(Verify, PassesSharingTheirAgreementsMatchAsPassesSearchingAlone) {
  struct Pair {
    std::string name;
    std::vector<MinutiaRecord> a, b;
  };
  std::vector<Pair> pairs;
  for (int n : {12, 40, 60})
    for (unsigned seed = 1; seed <= 2; ++seed) {
      const auto a = SpreadMinutiae(n, seed + 200);
      const std::string id = std::to_string(n) + "/" + std::to_string(seed);
      pairs.push_back({"genuine " + id, a, Impression(a, seed + 300, 3, -2)});
      pairs.push_back({"impostor " + id, a, SpreadMinutiae(n, seed + 400)});
      pairs.push_back({"quarter turn " + id, a, QuarterTurnedBack(Impression(a, seed + 500, -2, 1))});
      pairs.push_back({"half turn " + id, a, TurnedBack(Impression(a, seed + 600, 1, 2))});
      pairs.push_back({"more turned " + id, a, SpreadMinutiae(std::min(60, n + 9), seed + 700)});
      pairs.push_back({"fewer turned " + id, SpreadMinutiae(std::min(60, n + 9), seed + 800), a});
    }
  // A threshold that no score reaches, so that every pass runs.
  constexpr int kNever = 100000000;
  int strong = 0;
  for (const Pair& p : pairs)
    for (int tolerance : {0, 11, 170, 171})
      for (bool coarse : {false, true}) {
        const WorkingTemplate a = Working(p.a), b = Working(p.b);
        State alone = FreshState(5), shared = FreshState(5);
        for (State* s : {&alone, &shared}) {
          s->angleTolerance = tolerance;
          s->threshold = kNever;
          s->directThreshold = true;
          s->countGap = CountsDiffer(a.size(), b.size());
        }
        ASSERT_EQ(VerifyWorking(shared, a, b, coarse), VerifyWorking(alone, a, b, coarse, false));
        ASSERT_EQ(shared.lastScore, alone.lastScore)
            << p.name << ", tolerance " << tolerance << ", coarse " << coarse;
        ASSERT_TRUE(std::equal(std::begin(shared.pairingA), std::end(shared.pairingA), std::begin(alone.pairingA)));
        ASSERT_TRUE(std::equal(std::begin(shared.pairingB), std::end(shared.pairingB), std::begin(alone.pairingB)));
        strong += shared.lastScore >= 700;
      }
  EXPECT_GT(strong, 50);
}

// A thread keeps the geometry of the last template at each side: comparisons
// that reuse it, in every order (the same pair again, one side kept and the
// other new, the two swapped, a shorter or longer partner that makes the kept
// turned side list 1 or list 2, another quality threshold or tolerance), give
// what comparisons after unrelated ones give.
TEST(Verify, KeptSidesGiveTheResultsOfFreshOnes) {
  std::vector<WorkingTemplate> templates;
  const auto a = WithQualities(SpreadMinutiae(40, 940), 40), b = WithQualities(SpreadMinutiae(60, 960), 60);
  std::vector<MinutiaRecord> part;  // two thirds of an impression of a
  for (size_t i = 0; i < a.size(); ++i)
    if (i % 3 != 1) part.push_back(Impression(a, 41, 2, 2)[i]);
  for (const auto& t : {a, Impression(a, 40, 3, -2), part, b, TurnedBack(Impression(b, 61, 1, 1))})
    templates.push_back(Working(t));
  const size_t longest = 3;
  const WorkingTemplate unrelated = Working(SpreadMinutiae(9, 999));
  struct Verdict {
    int result, score;
    std::vector<uint16_t> a, b;
    bool operator==(const Verdict&) const = default;
  };
  auto verify = [](const WorkingTemplate& a, const WorkingTemplate& b, int quality, int tolerance) {
    State s = FreshState(5);
    s.qualityThreshold = quality;
    s.angleTolerance = tolerance;
    s.threshold = 100000000;  // every pass runs
    s.directThreshold = true;
    s.countGap = CountsDiffer(a.size(), b.size());
    const int result = VerifyWorking(s, a, b, false);
    return Verdict{result, s.lastScore, {std::begin(s.pairingA), std::end(s.pairingA)},
                   {std::begin(s.pairingB), std::end(s.pairingB)}};
  };
  auto fresh = [&](size_t i, size_t j, int quality, int tolerance) {
    verify(unrelated, unrelated, 0, 11);
    return verify(templates[i], templates[j], quality, tolerance);
  };
  const size_t n = templates.size();
  int strong = 0;
  for (int quality : {0, 120})
    for (int tolerance : {11, 171}) {
      SCOPED_TRACE(std::to_string(quality) + " " + std::to_string(tolerance));
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
          const Verdict expected = fresh(i, j, quality, tolerance);
          strong += expected.score >= 700;
          // The same pair again, then the same fixed side with the next turned
          // one, the same turned side with the next fixed one, and the pair swapped.
          ASSERT_EQ(verify(templates[i], templates[j], quality, tolerance), expected) << i << " " << j;
          const size_t k = (j + 1) % n, m = (i + 1) % n;
          ASSERT_EQ(verify(templates[i], templates[k], quality, tolerance), fresh(i, k, quality, tolerance));
          verify(templates[i], templates[j], quality, tolerance);
          ASSERT_EQ(verify(templates[m], templates[j], quality, tolerance), fresh(m, j, quality, tolerance));
          verify(templates[i], templates[j], quality, tolerance);
          ASSERT_EQ(verify(templates[j], templates[i], quality, tolerance), fresh(j, i, quality, tolerance));
          // The turned side kept as the longer list (no mirrored entries), then the shorter one.
          verify(templates[longest], templates[j], quality, tolerance);
          ASSERT_EQ(verify(templates[i], templates[j], quality, tolerance), expected) << i << " " << j;
          // Kept under another quality threshold and tolerance.
          verify(templates[i], templates[j], 255 - quality, 35);
          ASSERT_EQ(verify(templates[i], templates[j], quality, tolerance), expected) << i << " " << j;
        }
    }
  EXPECT_GT(strong, 10);
}

}  // namespace
}  // namespace ridge::match
