// The list-2 grid's buckets: its entries by the cells of their two relative
// directions and their distance, so that a list-1 entry finds the few that
// can agree with it in two runs of the bucket list, with no bit sets. Forms:
// plain loops (the reference) and SSE2 ones for the keys, the buckets'
// starts and the runs' first entries.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/entry_lanes.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

constexpr int kMaxCells = 15;                     // cells of at least 24 degrees
constexpr int kBucketWidth = kDistanceSlack;      // distances of a bucket
constexpr int kRun = 3;                           // buckets of a run: those of a distance window
constexpr int kBlock = 16;                        // entry numbers a run copies at once at most
constexpr int kRuns = 2;                          // runs of a query

int BucketOf(int distance) { return DistanceKey(distance) / kBucketWidth; }

// Cells of at least twice the tolerance each (the angles within the
// tolerance of one angle then lie in its cell and the next), at most
// kMaxCells; and for few entries fewer (about the square root of a quarter
// of them), whose buckets cost less to count than the hits they add to test.
int CellsFor(int tolerance, int entries) {
  int most = 1;
  while (most < kMaxCells && 4 * (most + 1) * (most + 1) <= entries) ++most;
  return std::clamp(360 / std::max(2 * std::max(tolerance, 0), 1), 1, most);
}

// Per number of cells, the cell of each position 0..359 (twice over, so that
// a position less up to 359 degrees needs no wrap) in the low byte, the cell
// after it counted round in the high byte; with one cell, its next one lies
// past the buckets (always empty).
constexpr auto kCellAt = [] {
  std::array<std::array<uint16_t, 720>, kMaxCells> at{};
  for (int cells = 1; cells <= kMaxCells; ++cells)
    for (int v = 0; v < 720; ++v) {
      const int c = v % 360 * cells / 360, next = c + 1 < cells ? c + 1 : (cells == 1 ? 1 : 0);
      at[cells - 1][v] = static_cast<uint16_t>(c | next << 8);
    }
  return at;
}();

// The place in kCellAt of an angle less `less` (0..359) degrees.
inline int CellIndex(int angle, int less) {
  const int v = angle + 179;
  return static_cast<unsigned>(v) < 360u ? v + 360 - less : AnglePosition(angle - less) + 360;
}

// The cells as the vector paths find them: position * cells / 360 as
// (position * cells / 8) * 1457 >> 16, and distance keys / 12 as (key / 4) *
// 21846 >> 16 (both exact over their ranges).
constexpr bool LaneDivisionsExact() {
  for (int cells = 1; cells <= kMaxCells; ++cells)
    for (int v = 0; v < 360; ++v)
      if ((((v * cells) >> 3) * 1457 >> 16) != v * cells / 360) return false;
  for (int k = 0; k <= kLastDistance; ++k)
    if (((k >> 2) * 21846 >> 16) != k / kBucketWidth) return false;
  return true;
}
static_assert(LaneDivisionsExact() && kBucketWidth == 12);

// The buckets at which a query's two runs start (each run kRun buckets):
// the window of its first cell, second cell and its next.
struct Runs {
  int at[kRuns];
};
inline Runs RunsOf(const PairEntry& x, int less, const uint16_t* cellAt, int across, int stride, int lastBucket) {
  const int cc1 = cellAt[CellIndex(x.r1, less)], cc2 = cellAt[CellIndex(x.r2, less)];
  const int b = std::min(BucketOf(x.d - (kDistanceSlack - 1)), lastBucket);
  const int f0 = (cc1 & 0xFF) * across + b;
  const int s0 = (cc2 & 0xFF) * stride, s1 = (cc2 >> 8) * stride;
  return {{f0 + s0, f0 + s1}};
}

#if defined(__SSE2__)
// Positions 0..359 to their cells, eight lanes.
inline __m128i Cells8(__m128i position, __m128i cells) {
  return _mm_mulhi_epu16(_mm_srli_epi16(_mm_mullo_epi16(position, cells), 3), _mm_set1_epi16(1457));
}
// Distance keys 0..511 to their buckets, eight lanes.
inline __m128i Buckets8(__m128i key) { return _mm_mulhi_epu16(_mm_srli_epi16(key, 2), _mm_set1_epi16(21846)); }
// Whether any angle + 179 lies outside 0..359 (an angle the tables never hold).
inline bool Foreign8(__m128i p1, __m128i p2) {
  const __m128i zero = _mm_setzero_si128(), turn = _mm_set1_epi16(359);
  const __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(p1, zero), _mm_cmpgt_epi16(p1, turn)),
                                       _mm_or_si128(_mm_cmplt_epi16(p2, zero), _mm_cmpgt_epi16(p2, turn)));
  return _mm_movemask_epi8(outside) != 0;
}
#endif

// Into s[b..n-1] the exclusive sums of the counts c[b..n-1], carried on from
// sum, clearing the counts for the next build.
void StartsOneByOne(uint16_t* c, uint16_t* s, size_t b, size_t n, int sum) {
  for (; b < n; ++b) {
    const int here = c[b];
    c[b] = 0;
    s[b] = static_cast<uint16_t>(sum);
    sum += here;
  }
}

#if defined(__SSE2__)
// Inclusive sums of the eight counts of each 128-bit lane.
inline __m128i LaneSums(__m128i x) {
  x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
  x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
  return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}
// The last of eight lanes in all eight.
inline __m128i LastLane(__m128i x) {
  const __m128i high = _mm_shufflehi_epi16(x, 0xFF);
  return _mm_unpackhi_epi64(high, high);
}
#endif

// StartsOneByOne of c and s[0..n-1]: sixteen at a time where AVX2 is there,
// else eight where SSE2 is, unless plain.
void Starts(uint16_t* c, uint16_t* s, size_t n, Path path) {
  size_t b = 0;
  int sum = 0;
#if defined(__SSE2__)
  if (path != Path::kPlain) {
    __m128i carry = _mm_setzero_si128();
    for (; b + 8 <= n; b += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + b), _mm_setzero_si128());
      const __m128i in = LaneSums(x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + b), _mm_add_epi16(_mm_sub_epi16(in, x), carry));
      carry = _mm_add_epi16(carry, LastLane(in));
    }
    sum = static_cast<uint16_t>(_mm_cvtsi128_si32(carry));
  }
#endif
  StartsOneByOne(c, s, b, n, sum);
}

// Distance keys and cell pairs (first cell * cells + second) of entries
// e[from..count - 1], one at a time.
void PairKeysOneByOne(const PairEntry* e, int from, int count, int cells, uint16_t* key, uint16_t* pair) {
  const uint16_t* cellAt = kCellAt[cells - 1].data();
  for (int p = from; p < count; ++p) {
    key[p] = static_cast<uint16_t>(DistanceKey(e[p].d));
    pair[p] = static_cast<uint16_t>((cellAt[CellIndex(e[p].r1, 0)] & 0xFF) * cells + (cellAt[CellIndex(e[p].r2, 0)] & 0xFF));
  }
}

}  // namespace

void BuildBucketGrid(const std::vector<PairEntry>& t2, int nS, int tolerance, SupportGrid& g, Path path) {
  // The places' minutiae stay from the last build of buckets for as many minutiae.
  const bool placesKept = g.cells > 0 && g.n == nS;
  g.cells = 0;  // until complete
  g.tolerance = tolerance;
  g.n = nS;
  g.from.clear();
  g.nearFirst.clear();
  g.nearSecond.clear();
  const int all = nS * nS, count = nS * (nS - 1);  // no entry (j, j)
  g.words = (count + 63) / 64;
  const PairEntry* t = t2.data();
  const int cells = CellsFor(tolerance, count);
  struct Scratch {
    std::vector<uint16_t> key, bucket, before;
    std::vector<uint16_t> counts;  // of each bucket; all zero between builds (the summing clears them)
  };
  Scratch& x = PerThread<Scratch>();
  x.key.resize(all);
  x.bucket.resize(all);
  x.before.resize(all);
  uint16_t* key = x.key.data();
  uint16_t* bucket = x.bucket.data();
  uint16_t* before = x.before.data();
  g.entries.resize(all);
  PairEntry* copy = g.entries.data();
  // The table's copy, the keys and cell pairs (into bucket), and the largest key.
  int p = 0, largest = 0;
#if defined(__SSE2__)
  {
    const __m128i zero = _mm_setzero_si128(), last = _mm_set1_epi16(kLastDistance), shift = _mm_set1_epi16(179);
    const __m128i n = _mm_set1_epi16(static_cast<int16_t>(cells));
    __m128i most = zero;
    for (; p + 8 <= all; p += 8) {
      for (int k = 0; k < 4; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + p) + k,
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p) + k));
      __m128i d, unused, r1, r2;
      Fields8(t + p, d, unused, r1, r2);
      const __m128i p1 = _mm_add_epi16(r1, shift), p2 = _mm_add_epi16(r2, shift);
      if (Foreign8(p1, p2)) [[unlikely]] {
        PairKeysOneByOne(t, p, p + 8, cells, key, bucket);
        most = _mm_max_epi16(most, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + p)));
        continue;
      }
      const __m128i k = _mm_min_epi16(_mm_max_epi16(d, zero), last);
      most = _mm_max_epi16(most, k);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(key + p), k);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + p),
                       _mm_add_epi16(_mm_mullo_epi16(Cells8(p1, n), n), Cells8(p2, n)));
    }
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), most);
    largest = *std::max_element(lanes, lanes + 8);
  }
#endif
  std::copy(t + p, t + all, copy + p);
  PairKeysOneByOne(t, p, all, cells, key, bucket);
  for (int q = p; q < all; ++q) largest = std::max<int>(largest, key[q]);
  // Distance buckets up to the largest distance, and those a run reads past the last (always empty).
  const int stride = g.stride = largest / kBucketWidth + kRun;
  // One cell: the reads of its next second cell (pair 1) lie past it, in empty buckets.
  const int pairs = cells == 1 ? 2 : cells * cells;
  // Each entry in the window of its first cell (that cell and the next,
  // counted round) and in that of the cell before (before), so that a query
  // reads one window; with one cell, once, the second time after the last bucket.
  const int past = pairs * stride, window = cells * stride;
  auto beforeOf = [&](int b) { return cells == 1 ? past : b >= window ? b - window : b + (cells - 1) * window; };
  p = 0;
#if defined(__SSE2__)
  {
    const __m128i s = _mm_set1_epi16(static_cast<int16_t>(stride)), w = _mm_set1_epi16(static_cast<int16_t>(window));
    const __m128i round = _mm_set1_epi16(static_cast<int16_t>(cells * window));
    for (; cells > 1 && p + 8 <= all; p += 8) {
      const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucket + p));
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + p));
      const __m128i b = _mm_add_epi16(_mm_mullo_epi16(pair, s), Buckets8(k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + p), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(before + p),
                       _mm_add_epi16(_mm_sub_epi16(b, w), _mm_and_si128(_mm_cmplt_epi16(b, w), round)));
    }
  }
#endif
  for (; p < all; ++p) {
    bucket[p] = static_cast<uint16_t>(bucket[p] * stride + key[p] / kBucketWidth);
    before[p] = static_cast<uint16_t>(beforeOf(bucket[p]));
  }
  // The entries (j, j) after the last bucket, which no query reads.
  for (int j = 0; j < nS; ++j) bucket[j * nS + j] = before[j * nS + j] = static_cast<uint16_t>(past);
  const size_t places = static_cast<size_t>(past) + 2;
  g.bucketFrom.resize(places);
  if (x.counts.size() < places) x.counts.resize(places);  // the new ones zero as well
  // Counts of each bucket at the place after its own, so that their sums
  // from the start put there the bucket's first place, which the placing
  // moves on to the next bucket's. No clearing: the last summing cleared them.
  uint16_t* counts = x.counts.data() + 1;
  for (p = 0; p < all; ++p) ++counts[bucket[p]], ++counts[before[p]];
  Starts(x.counts.data(), g.bucketFrom.data(), places, path);
  uint16_t* next = g.bucketFrom.data() + 1;
  g.bucketed.resize(2 * static_cast<size_t>(all) + kBlock);
  uint32_t* bucketed = g.bucketed.data();
  for (p = 0; p < all; ++p) {
    bucketed[next[bucket[p]]++] = static_cast<uint32_t>(p);
    bucketed[next[before[p]]++] = static_cast<uint32_t>(p);
  }
  if (!placesKept) {
    g.js.resize(all);
    g.ls.resize(all);
    for (int j = 0; j < nS; ++j) {
      std::fill_n(g.js.data() + j * nS, nS, static_cast<uint8_t>(j));
      for (int l = 0; l < nS; ++l) g.ls[j * nS + l] = static_cast<uint8_t>(l);
    }
  }
  g.cells = cells;
}

namespace {

// Room for every entry and a block more per run, of each of eight queries.
inline uint32_t* Room(std::vector<uint32_t>& hits, size_t h, size_t entries) {
  if (hits.size() < h + 8 * (entries + kRuns * kBlock)) [[unlikely]]
    hits.resize(2 * (h + 8 * (entries + kRuns * kBlock)));
  return hits.data() + h;
}

// The hits of the runs of queries 0..count - 1 (query q's kRuns first
// buckets at at[kRuns * q..], kRun buckets each); returns their count. Each
// run's entries from place e on one at a time, after `block` (which may copy
// the first entries of a run, up to kBlock, whether there or not, and move e
// past them).
#define RIDGEMATCH_COPY_RUNS(block)                                                   \
  const uint16_t* from = g.bucketFrom.data();                                         \
  const uint32_t* bucketed = g.bucketed.data();                                       \
  const size_t entries = g.entries.size(); /* at least the count of entries */       \
  size_t h = 0;                                                                       \
  for (int q0 = 0; q0 < count; q0 += 8) {                                             \
    uint32_t* out = Room(hits, h, entries);                                           \
    const int q1 = std::min(q0 + 8, count);                                           \
    for (int q = q0; q < q1; ++q) {                                                   \
      const uint32_t tag = static_cast<uint32_t>(q) << 16;                            \
      const int16_t* starts = at + kRuns * q;                                         \
      _Pragma("GCC unroll 2") for (int r = 0; r < kRuns; ++r) {                       \
        const int lo = from[starts[r]], hi = from[starts[r] + kRun];                  \
        int e = lo;                                                                   \
        block;                                                                        \
        for (; e < hi; ++e) [[unlikely]] out[e - lo] = tag | bucketed[e];             \
        out += hi - lo;                                                               \
      }                                                                               \
    }                                                                                 \
    h = static_cast<size_t>(out - hits.data());                                       \
  }                                                                                   \
  return h;

size_t CopyRunsPlain(const SupportGrid& g, const int16_t* at, int count, std::vector<uint32_t>& hits) {
  RIDGEMATCH_COPY_RUNS((void)0)
}
#if defined(__SSE2__)
size_t CopyRunsSse2(const SupportGrid& g, const int16_t* at, int count, std::vector<uint32_t>& hits) {
  RIDGEMATCH_COPY_RUNS({
    const __m128i t = _mm_set1_epi32(static_cast<int>(tag));
    const __m128i* in = reinterpret_cast<const __m128i*>(bucketed + lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_loadu_si128(in), t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_or_si128(_mm_loadu_si128(in + 1), t));
    e = lo + 8;
  })
}
#endif
#undef RIDGEMATCH_COPY_RUNS

}  // namespace

size_t BucketHits(const SupportGrid& g, const PairEntry* a, int count, std::vector<uint32_t>& hits, Path path) {
  const int cells = g.cells, stride = g.stride, lastBucket = stride - kRun, across = cells * stride;
  const int less = std::min(std::max(g.tolerance, 0), 359);
  const uint16_t* cellAt = kCellAt[cells - 1].data();
  // The first buckets of each query's four runs, four a query.
  struct Scratch {
    std::vector<int16_t> at;
  };
  Scratch& x = PerThread<Scratch>();
  x.at.resize(kRuns * (static_cast<size_t>(count) + 8));
  int16_t* at = x.at.data();
  int q = 0;
#if defined(__SSE2__)
  const __m128i n = _mm_set1_epi16(static_cast<int16_t>(cells)), one = _mm_set1_epi16(1);
  const __m128i wrap = _mm_set1_epi16(static_cast<int16_t>(cells > 1 ? cells : -1));  // one cell: no wrap
  const __m128i shift = _mm_set1_epi16(179), turn = _mm_set1_epi16(360), zero = _mm_setzero_si128();
  const __m128i reach = _mm_set1_epi16(static_cast<int16_t>(less)), slack = _mm_set1_epi16(kDistanceSlack - 1);
  const __m128i last = _mm_set1_epi16(kLastDistance), top = _mm_set1_epi16(static_cast<int16_t>(lastBucket));
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(across)), s = _mm_set1_epi16(static_cast<int16_t>(stride));
  for (; path != Path::kPlain && q + 8 <= count; q += 8) {
    __m128i d, unused, r1, r2;
    Fields8(a + q, d, unused, r1, r2);
    __m128i p1 = _mm_add_epi16(r1, shift), p2 = _mm_add_epi16(r2, shift);
    if (Foreign8(p1, p2)) [[unlikely]] {
      for (int k = q; k < q + 8; ++k) {
        const Runs runs = RunsOf(a[k], less, cellAt, across, stride, lastBucket);
        for (int r = 0; r < kRuns; ++r) at[kRuns * k + r] = static_cast<int16_t>(runs.at[r]);
      }
      continue;
    }
    // Positions less the reach, counted round.
    p1 = _mm_sub_epi16(p1, reach);
    p2 = _mm_sub_epi16(p2, reach);
    p1 = _mm_add_epi16(p1, _mm_and_si128(_mm_cmplt_epi16(p1, zero), turn));
    p2 = _mm_add_epi16(p2, _mm_and_si128(_mm_cmplt_epi16(p2, zero), turn));
    const __m128i c1 = Cells8(p1, n), c2 = Cells8(p2, n);
    __m128i n2 = _mm_add_epi16(c2, one);
    n2 = _mm_andnot_si128(_mm_cmpeq_epi16(n2, wrap), n2);
    const __m128i key = _mm_min_epi16(_mm_max_epi16(_mm_subs_epi16(d, slack), zero), last);
    const __m128i b = _mm_min_epi16(Buckets8(key), top);
    const __m128i f0 = _mm_add_epi16(_mm_mullo_epi16(c1, w), b);
    const __m128i s0 = _mm_mullo_epi16(c2, s), s1 = _mm_mullo_epi16(n2, s);
    // The two runs of each query side by side.
    const __m128i a0 = _mm_add_epi16(f0, s0), a1 = _mm_add_epi16(f0, s1);
    __m128i* to = reinterpret_cast<__m128i*>(at + kRuns * q);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(a0, a1));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(a0, a1));
  }
#endif
  for (; q < count; ++q) {
    const Runs runs = RunsOf(a[q], less, cellAt, across, stride, lastBucket);
    for (int r = 0; r < kRuns; ++r) at[kRuns * q + r] = static_cast<int16_t>(runs.at[r]);
  }
#if defined(__SSE2__)
  if (path != Path::kPlain) return CopyRunsSse2(g, at, count, hits);
#endif
  return CopyRunsPlain(g, at, count, hits);
}

}  // namespace ridge::match
