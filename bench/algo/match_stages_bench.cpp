// The matcher's vector stages one by one, each form beside the one it stands
// for, in one program: pair tables (AVX2 against AVX-512, with the geometry
// kept for turned copies), the hit tests and the grid searches (SSE2 against
// AVX2) and the candidate marks (plain against SSE2).
// range(0): minutiae, range(1): 0 the slower form, 1 the fast path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "match/core.h"
#include "match/support.h"
#include "match/verify.h"
#include "synthetic_templates.h"

namespace {

using namespace ridge::match;
using ridge::testing::Impression;
using ridge::testing::Plain;
using ridge::testing::SpreadMinutiae;

// The fast path, or the form it replaces: kAvx2 for the pair tables, kSse2 for the hit tests.
Path PathOf(const benchmark::State& state, Path slower = Path::kAvx2) {
  return state.range(1) ? Path::kFast : slower;
}

MinutiaList List(int n, int seed) {
  const auto t = SpreadMinutiae(n, seed);
  return BuildMinutiaList(ToWorking(Plain(t).data(), n), 1, 0);
}

void BM_PairTableWithBase(benchmark::State& state) {
  const MinutiaList list = List(static_cast<int>(state.range(0)), 1);
  std::vector<PairEntry> table;
  PairBase base;
  for (auto _ : state) {
    PairTable(list, table, true, base, PathOf(state));
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_PairTableWithBase)
    ->ArgsProduct({{23, 40, 60}, {0, 1}})
    ->ArgNames({"minutiae", "fast"})
    ->Unit(benchmark::kNanosecond);

// The fixed side's table as a verification builds it (the fast path, no kept
// geometry), range(1): 1 with mirrored entries, 0 without.
void BM_PairTable(benchmark::State& state) {
  const MinutiaList list = List(static_cast<int>(state.range(0)), 1);
  std::vector<PairEntry> table;
  for (auto _ : state) {
    PairTable(list, table, state.range(1) != 0);
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_PairTable)
    ->ArgsProduct({{23, 40, 60}, {0, 1}})
    ->ArgNames({"minutiae", "mirrored"})
    ->Unit(benchmark::kNanosecond);

// A later pass's turned entries as it reads them: its list set up from the
// first pass's geometry, then the entries of about as many pairs as a
// 40-minutia impostor's shared agreements hold, in no order (the fast path).
void BM_TurnedEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto working = ToWorking(Plain(SpreadMinutiae(n, 6)).data(), n);
  const MinutiaList first = BuildMinutiaList(working, 1, 0), turned = BuildMinutiaList(working, 2, 0);
  std::vector<PairEntry> table;
  PairBase base;
  PairTable(first, table, false, base);
  const int m = static_cast<int>(turned.size());
  std::vector<uint32_t> pairs;
  for (int c = 0; c < 9 * n; ++c) pairs.push_back(static_cast<uint32_t>((c * 7 % m) << 8 | (c * 13 + 5) % m));
  std::vector<PairEntry> out(pairs.size());
  TurnedEntries entries;
  for (auto _ : state) {
    entries.Reset(turned, base, 1);
    entries.At(pairs.data(), pairs.size(), 0, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TurnedEntries)->Arg(40)->ArgName("minutiae")->Unit(benchmark::kNanosecond);

// Every entry of one impression's table against every 5th of another's.
void BM_TestHits(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto t = SpreadMinutiae(n, 2);
  const MinutiaList l2 = BuildMinutiaList(ToWorking(Plain(Impression(t, 3, 4, -2)).data(), n), 1, 0);
  const auto t1 = PairTable(List(n, 2)), t2 = PairTable(l2);
  std::vector<uint32_t> hits;
  for (uint32_t q = 0; q < t1.size(); q += 5)
    for (uint32_t e = 0; e < t2.size(); e += 3) hits.push_back(q << 16 | e);
  HitTests tests;
  for (auto _ : state) {
    TestHits(hits.data(), hits.size(), t1.data(), t2.data(), 11, false, tests, PathOf(state, Path::kSse2));
    benchmark::DoNotOptimize(tests.pass.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hits.size()));
}
BENCHMARK(BM_TestHits)->ArgsProduct({{40}, {0, 1}})->ArgNames({"minutiae", "fast"});

// The grid search of one impression's entries against another's (every
// pair a candidate): hits from the buckets (40 and 60 minutiae) or bit sets
// (23), their tests and the visits of those that pass.
void BM_FindAgreements(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto t = SpreadMinutiae(n, 6);
  const MinutiaList l1 = BuildMinutiaList(ToWorking(Plain(t).data(), n), 1, 0);
  const MinutiaList l2 = BuildMinutiaList(ToWorking(Plain(Impression(t, 7, 5, 3)).data(), n), 1, 0);
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  const auto t1 = PairTable(l1), t2 = PairTable(l2);
  const CoreOptions o;
  SupportGrid grid;
  BuildGrid(t2, nS, o.tolerance, grid);
  const std::vector<uint8_t> candidate(static_cast<size_t>(nF) * nS, 1);
  std::vector<Agreement> agreements;
  for (auto _ : state) {
    FindAgreements(t1, nF, grid, nS, o, candidate, agreements, PathOf(state, Path::kSse2));
    benchmark::DoNotOptimize(agreements.data());
  }
  state.counters["agreements"] = static_cast<double>(agreements.size());
}
BENCHMARK(BM_FindAgreements)->ArgsProduct({{23, 40, 60}, {0, 1}})->ArgNames({"minutiae", "fast"});

// The hits that the buckets offer the entries (i < k) of one list against
// another's (an impression of the same spread, or another spread), as the
// first pass's search takes them (tolerance one more), and their tests: per
// search the hits and those that agree exactly, loosely or either way.
// range(0): minutiae, range(1): genuine.
void BM_BucketHits(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto t = SpreadMinutiae(n, 8);
  const MinutiaList l1 = BuildMinutiaList(ToWorking(Plain(t).data(), n), 1, 0);
  const auto other = state.range(1) ? Impression(t, 9, 5, -4) : SpreadMinutiae(n, 10);
  const MinutiaList l2 = BuildMinutiaList(ToWorking(Plain(other).data(), n), 1, 0);
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  const auto t1 = PairTable(l1), t2 = PairTable(l2);
  const CoreOptions o;
  SupportGrid grid;
  BuildBucketGrid(t2, nS, o.tolerance + 1, grid);
  std::vector<PairEntry> queries;
  for (int i = 0; i < nF; ++i)
    for (int k = i + 1; k < nF; ++k) queries.push_back(t1[i * nF + k]);
  std::vector<uint32_t> hits;
  HitTests tests;
  size_t h = 0;
  for (auto _ : state) {
    h = BucketHits(grid, queries.data(), static_cast<int>(queries.size()), hits);
    TestHits(hits.data(), h, queries.data(), grid.entries.data(), o.tolerance, o.coarse, tests);
    benchmark::DoNotOptimize(tests.pass.data());
  }
  size_t exact = 0, loose = 0, passing = 0;
  for (size_t c = 0; c < h; ++c) {
    exact += (tests.pass[c] & kExact) != 0;
    loose += (tests.pass[c] & kLoose) != 0;
    passing += tests.pass[c] != 0;
  }
  state.counters["hits"] = static_cast<double>(h);
  state.counters["exact"] = static_cast<double>(exact);
  state.counters["loose"] = static_cast<double>(loose);
  state.counters["passing"] = static_cast<double>(passing);
}
BENCHMARK(BM_BucketHits)->ArgsProduct({{40, 60}, {0, 1}})->ArgNames({"minutiae", "genuine"});

void BM_MarkCandidates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const MinutiaList l1 = List(n, 4), l2 = List(n, 5);
  std::vector<uint8_t> candidate(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    int candidates = 0, covered = 0;
    MarkCandidates(l1, l2, candidate, candidates, covered, PathOf(state, Path::kPlain));
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["list1"] = static_cast<double>(l1.size());
  state.counters["list2"] = static_cast<double>(l2.size());
}
BENCHMARK(BM_MarkCandidates)->ArgsProduct({{23, 40, 60}, {0, 1}})->ArgNames({"minutiae", "fast"});

}  // namespace
