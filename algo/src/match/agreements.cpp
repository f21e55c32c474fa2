// The search of agreeing pair entries: batches of list-1 entries against the
// list-2 grid (buckets or bit sets), their hits tested together and the
// passing ones recorded, for one pass or for every later pass at once
// (loose agreements). An agreement of (i, k) with (j, l) is the same as that
// of (k, i) with (l, j): each unordered list-1 pair is searched once. Forms:
// the plain scan of every distance window (the reference), the passing hits
// packed with their outcomes eight at a time and visited eight at a time with
// AVX2 (visited one by one, a verification of real prints takes about a ninth
// longer).
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/agreement_list.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

// The turn of the line directions of the passes after the first, in degrees.
constexpr int kLaterTurn[kLaterPasses] = {90, -90, 180};

// The searches of a batch of rows: their entries (i, k) and the hits that pass.
struct Queries {
  std::vector<PairEntry> a;
  std::vector<uint16_t> rowPartner;  // i | k << 8 of each
  // The batch's hits that pass their test, and their outcomes rho << 6 | dd << 2 | pass.
  std::vector<uint32_t> passed;
  std::vector<int32_t> outcome;
  void Resize(size_t n) {
    a.resize(n);
    rowPartner.resize(n + 8);  // room for the reads past the last
  }
};

// The plain form of SearchGrid: every grid entry of each distance window
// tested one at a time (kept out of line, so that the fast form's callers
// inline as they would without it); a grid of buckets first gives its table's
// entries in distance order.
template <class Room, class Visit>
[[gnu::noinline]] void SearchWindows(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid,
                                     const std::vector<int>& rows, int tolerance, bool coarse, Room makeRoom,
                                     Visit visit) {
  if (grid.cells > 0) {
    SupportGrid byDistance;
    BuildGrid(grid.entries, grid.n, grid.tolerance, byDistance, Path::kPlain);
    return SearchWindows(t1, nF, byDistance, rows, tolerance, coarse, makeRoom, visit);
  }
  const size_t n = rows.size();
  for (size_t p = 0; p < n; ++p)
    for (size_t q = p + 1; q < n; ++q) {
      const int i = rows[p], k = rows[q];
      const PairEntry& a = t1[i * nF + k];
      const int lo = grid.from[DistanceKey(a.d - (kDistanceSlack - 1))];
      const int hi = grid.from[DistanceKey(a.d + (kDistanceSlack - 1)) + 1];
      for (int e = lo; e < hi; ++e) {
        uint8_t pass = 0;
        int16_t rho = 0, dd = 0;
        TestHit(a, grid.entries[e], tolerance, coarse, pass, rho, dd);
        if (!pass) continue;
        makeRoom(1);
        visit(i, k, grid.js[e], grid.ls[e], pass, dd, rho);
      }
    }
}

// Queries of one batch at most: whole rows of list-1 entries (fewer than
// 256 each), the query of a hit in its 16 upper bits.
constexpr int kBatch = 2048;

// The queries of the rows from rows[p] on (a batch: whole rows, at least
// one), advancing p past them; returns their count. Where the rows after
// rows[p] are consecutive minutiae, their entries lie side by side in row
// rows[p] of the table and are copied as one.
int FillBatch(const std::vector<PairEntry>& t1, int nF, const std::vector<int>& rows, int& p, Queries& queries) {
  const int n = static_cast<int>(rows.size());
  int count = 0;
  for (; p < n && (count + (n - p - 1) <= kBatch || count == 0); ++p) {
    const int i = rows[p];
    const PairEntry* row = &t1[i * nF];
    const int after = n - p - 1, first = p + 1 < n ? rows[p + 1] : 0;
    if (after > 0 && rows[n - 1] - first == after - 1) {
      std::copy_n(row + first, after, queries.a.data() + count);
      uint16_t* rowPartner = queries.rowPartner.data() + count;
      for (int q = 0; q < after; ++q) rowPartner[q] = static_cast<uint16_t>(i | (first + q) << 8);
      count += after;
      continue;
    }
    for (int q = p + 1; q < n; ++q, ++count) {
      queries.a[count] = row[rows[q]];
      queries.rowPartner[count] = static_cast<uint16_t>(i | rows[q] << 8);
    }
  }
  return count;
}

// The hits c of the nonzero tests.pass[c] of c < h, in increasing c, into
// passed and their outcomes (rho << 6 | dd << 2 | pass) into outcome (each
// with room for seven more); returns their count.
size_t PassingOneByOne(const uint32_t* hits, const HitTests& tests, size_t from, size_t h, uint32_t* passed,
                       int32_t* outcome, size_t kept) {
  for (size_t c = from; c < h; ++c) {
    passed[kept] = hits[c];
    outcome[kept] = tests.rho[c] * 64 + tests.dd[c] * 4 + tests.pass[c];
    kept += tests.pass[c] != 0;
  }
  return kept;
}
#if defined(__SSE2__)
// For each 8-bit mask, the lanes set in it in increasing order (a byte each),
// for packing the kept lanes of eight to the front.
constexpr auto kPackOrder = [] {
  std::array<uint64_t, 256> order{};
  for (int mask = 0; mask < 256; ++mask)
    for (int lane = 0, to = 0; lane < 8; ++lane)
      if (mask >> lane & 1) order[mask] |= static_cast<uint64_t>(lane) << (8 * to++);
  return order;
}();
// PassingOneByOne eight at a time: the passing hits of each block and their
// outcomes packed to the front, the block written whole.
RIDGEMATCH_AVX2 size_t Passing8(const uint32_t* hits, const HitTests& tests, size_t h, uint32_t* passed,
                                int32_t* outcome) {
  size_t kept = 0, c = 0;
  for (; c + 8 <= h; c += 8) {
    const __m128i pass = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tests.pass.data() + c));
    const unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(pass, _mm_setzero_si128()))) & 0xFFu;
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackOrder[m])));
    const __m256i rho = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tests.rho.data() + c)));
    const __m256i dd = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tests.dd.data() + c)));
    const __m256i result = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(rho, 6), _mm256_slli_epi32(dd, 2)),
                                           _mm256_cvtepu8_epi32(pass));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(passed + kept),
                        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hits + c)), order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outcome + kept), _mm256_permutevar8x32_epi32(result, order));
    kept += static_cast<size_t>(std::popcount(m));
  }
  return PassingOneByOne(hits, tests, c, h, passed, outcome, kept);
}
#endif
size_t Passing(const uint32_t* hits, const HitTests& tests, size_t h, uint32_t* passed, int32_t* outcome, Path path) {
#if defined(__SSE2__)
  if (TakesAvx2(path)) return Passing8(hits, tests, h, passed, outcome);
#endif
  return PassingOneByOne(hits, tests, 0, h, passed, outcome, 0);
}

// Tests a batch's h hits and visits those that pass: the passing hits and
// their outcomes first, then visitMany(queries, kept) for the first of them
// (returning how many it took; kFast only) and a visit for each of the rest.
template <class Room, class Visit, class VisitMany>
void TestAndVisit(const SupportGrid& grid, const std::vector<uint32_t>& hits, size_t h, int tolerance, bool coarse,
                  Path path, Queries& queries, HitTests& tests, Room makeRoom, Visit visit, VisitMany visitMany) {
  TestHits(hits.data(), h, queries.a.data(), grid.entries.data(), tolerance, coarse, tests, path);
  if (queries.passed.size() < h + 8) {
    queries.passed.resize(2 * h + 8);
    queries.outcome.resize(2 * h + 8);
  }
  const size_t kept = Passing(hits.data(), tests, h, queries.passed.data(), queries.outcome.data(), path);
  makeRoom(kept);
  size_t t = TakesAvx2(path) ? visitMany(queries, kept) : 0;
  for (; t < kept; ++t) {
    const uint32_t hit = queries.passed[t];
    const int q = static_cast<int>(hit >> 16), e = static_cast<int>(hit & 0xFFFF), outcome = queries.outcome[t];
    const int rowPartner = queries.rowPartner[q];
    visit(rowPartner & 0xFF, rowPartner >> 8, grid.js[e], grid.ls[e], static_cast<uint8_t>(outcome & 3),
          outcome >> 2 & 15, outcome >> 6);
  }
}

// For every pair i < k of `rows` (increasing), the grid entries that can
// agree with entry a = t1[i * nF + k] (per batch of rows: gathered as hits,
// query q << 16 | grid entry e, from the buckets or the bit sets, then tested
// together, so that the loops over a batch's queries and hits end once per
// batch rather than once per row), and calls visit(i, k, j, l, pass, dd, rho)
// for each that agrees exactly or loosely (TestHit) with entry (j, l), in
// pair order (a pair's entries in grid order, or bucket order where the grid
// has buckets), after makeRoom(n) for the n visits of the batch; kFast may
// visit a batch's first visits at once (visitMany, see TestAndVisit). kPlain:
// SearchWindows.
template <class Room, class Visit, class VisitMany>
void SearchGrid(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, const std::vector<int>& rows,
                int tolerance, bool coarse, Path path, Queries& queries, std::vector<uint32_t>& hits,
                HitTests& tests, Room makeRoom, Visit visit, VisitMany visitMany) {
  if (path == Path::kPlain) return SearchWindows(t1, nF, grid, rows, tolerance, coarse, makeRoom, visit);
  const int n = static_cast<int>(rows.size());
  queries.Resize(kBatch);
  for (int p = 0; p < n;) {
    const int count = FillBatch(t1, nF, rows, p, queries);
    const size_t h = grid.cells > 0 ? BucketHits(grid, queries.a.data(), count, hits, path)
                                    : WindowHits(grid, queries.a.data(), count, hits);
    TestAndVisit(grid, hits, h, tolerance, coarse, path, queries, tests, makeRoom, visit, visitMany);
  }
}

// The later passes (bit p for kLaterTurn[p]) whose turn brings a line-direction
// difference within one degree more than the candidate angle: pass p turns the
// difference by its quarter turns (one degree either way) and keeps only
// differences up to the candidate angle.
constexpr unsigned LaterPassesOfPlain(int rho) {
  unsigned passes = 0;
  for (int p = 0; p < kLaterPasses; ++p) {
    const int d = AngleDiff(kLaterTurn[p], rho);
    if ((d < 0 ? -d : d) <= kCandidateAngle + 1) passes |= 1u << p;
  }
  return passes;
}
// Looked up for the differences -179..180 that the tables give.
constexpr auto kLaterPassesOf = [] {
  std::array<uint8_t, 360> passes{};
  for (int rho = -179; rho <= 180; ++rho) passes[rho + 179] = static_cast<uint8_t>(LaterPassesOfPlain(rho));
  return passes;
}();
unsigned LaterPassesOf(int rho) {
  return static_cast<unsigned>(rho + 179) < 360u ? kLaterPassesOf[rho + 179] : LaterPassesOfPlain(rho);
}

#if defined(__SSE2__)
static_assert(sizeof(LooseAgreement) == 4 && offsetof(LooseAgreement, g) == 3);

// The candidate flags at places `at` (0..size-1, size >= 4) of eight lanes:
// 32-bit words gathered no further than the last flag, shifted to the place.
RIDGEMATCH_AVX2 inline __m256i Flags8(const uint8_t* flags, int size, __m256i at) {
  const __m256i from = _mm256_min_epi32(at, _mm256_set1_epi32(size - 4));
  const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(flags), from, 1);
  return _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_slli_epi32(_mm256_sub_epi32(at, from), 3)),
                          _mm256_set1_epi32(0xFF));
}

static_assert(sizeof(Agreement) == 7);

// Record's agreements of eight lanes (row | partner << 8 | j << 16 | l << 24,
// line-direction and distance differences in 32-bit lanes) to to + kept,
// those of the lanes set in `keep` one after another; each written as eight
// bytes (to needs one byte of room past them). Returns kept with them. The
// bins as Record takes them.
RIDGEMATCH_AVX2 inline size_t RecordLanes8(__m256i pairs, __m256i r, __m256i dd, unsigned keep, Agreement* to,
                                           size_t kept) {
  alignas(32) uint32_t pairOf[8];
  alignas(32) int32_t rOf[8], ddOf[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(pairOf), pairs);
  _mm256_store_si256(reinterpret_cast<__m256i*>(rOf), r);
  _mm256_store_si256(reinterpret_cast<__m256i*>(ddOf), dd);
  for (int lane = 0; lane < 8; ++lane) {
    const BinPair bins = kBinOf[std::clamp(rOf[lane], -kCandidateAngle, kCandidateAngle) + kCandidateAngle];
    const uint64_t record = pairOf[lane] | uint64_t{static_cast<uint8_t>(ddOf[lane])} << 32 |
                            uint64_t{bins.primary} << 40 | uint64_t{bins.secondary} << 48;
    std::memcpy(to + kept, &record, sizeof record);
    kept += keep >> lane & 1u;
  }
  return kept;
}

// Where the visits of a batch's passing hits go: the agreements (with
// candidates nFlags flags of rows of nS, at least four of them) and, with
// later, the loose agreements of each later pass and the fixed side's count.
struct VisitTargets {
  const uint8_t* flags = nullptr;
  int nFlags = 0, nS = 0;
  bool fixedFirst = false;  // the agreements' rows are the grid's minutiae (j, l), not the queries' (see FindLooseAgreements)
  Appender<Agreement>* agreements = nullptr;  // with room for one more
  Appender<LooseAgreement>* later = nullptr;
  int* nFixed = nullptr;
};

// The visits of FindAgreements (kLater false) or FindLooseAgreements of the
// passing hits queries.passed[0..kept - 1] eight at a time, their minutiae
// gathered; returns how many it took (whole blocks of eight). The queries'
// row-partner values have room for a two-byte read past the last; the grid
// holds at least four entries.
template <bool kLater>
RIDGEMATCH_AVX2 size_t VisitPassing8(const Queries& queries, size_t kept, const SupportGrid& grid,
                                     const VisitTargets& to) {
  const __m256i byte = _mm256_set1_epi32(0xFF), low = _mm256_set1_epi32(0xFFFF), zero = _mm256_setzero_si256();
  const __m256i stride = _mm256_set1_epi32(to.nS);
  const int entries = static_cast<int>(grid.js.size());
  __m256i above = zero;
  size_t t = 0;
  for (; t + 8 <= kept; t += 8) {
    const __m256i hit = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(queries.passed.data() + t));
    const __m256i q = _mm256_srli_epi32(hit, 16), e = _mm256_and_si256(hit, low);
    const __m256i rowPartner = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(queries.rowPartner.data()), q, 2), low);
    const __m256i j = Flags8(grid.js.data(), entries, e), l = Flags8(grid.ls.data(), entries, e);
    // row | partner << 8 | j << 16 | l << 24: the loose agreement's bytes, and the agreement's first four.
    const __m256i pairs =
        _mm256_or_si256(rowPartner, _mm256_or_si256(_mm256_slli_epi32(j, 16), _mm256_slli_epi32(l, 24)));
    // The outcome rho << 6 | dd << 2 | pass.
    const __m256i outcome = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(queries.outcome.data() + t));
    const __m256i pass = _mm256_and_si256(outcome, _mm256_set1_epi32(3));
    const __m256i rho = _mm256_srai_epi32(outcome, 6);
    if (to.agreements) {
      const __m256i dd = _mm256_and_si256(_mm256_srli_epi32(outcome, 2), _mm256_set1_epi32(15));
      const __m256i row = _mm256_and_si256(rowPartner, byte), partner = _mm256_srli_epi32(rowPartner, 8);
      // The candidate pairs (row, j) and (partner, l), or (j, row) and (l, partner) with the pairs'
      // halves swapped and the line-direction difference negated.
      const bool swap = to.fixedFirst;
      const __m256i first = Flags8(to.flags, to.nFlags,
                                   swap ? _mm256_add_epi32(_mm256_mullo_epi32(j, stride), row)
                                        : _mm256_add_epi32(_mm256_mullo_epi32(row, stride), j));
      const __m256i second = Flags8(to.flags, to.nFlags,
                                    swap ? _mm256_add_epi32(_mm256_mullo_epi32(l, stride), partner)
                                         : _mm256_add_epi32(_mm256_mullo_epi32(partner, stride), l));
      const __m256i notExact = _mm256_cmpeq_epi32(_mm256_and_si256(pass, _mm256_set1_epi32(kExact)), zero);
      const __m256i dropped = _mm256_or_si256(notExact, _mm256_cmpeq_epi32(_mm256_and_si256(first, second), zero));
      const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(dropped))) & 0xFFu;
      const __m256i recorded =
          swap ? _mm256_or_si256(_mm256_srli_epi32(pairs, 16), _mm256_slli_epi32(pairs, 16)) : pairs;
      Appender<Agreement>& found = *to.agreements;
      found.Advance(RecordLanes8(recorded, swap ? _mm256_sub_epi32(zero, rho) : rho, dd, mask, found.End(), 0));
    }
    if constexpr (kLater) {
      const __m256i notLoose = _mm256_cmpeq_epi32(_mm256_and_si256(pass, _mm256_set1_epi32(kLoose)), zero);
      // Each later pass takes the loose agreements whose turned difference lies within one degree more
      // than the candidate angle (LaterPassesOf: AngleDiff(turn, rho)).
      for (int p = 0; p < kLaterPasses; ++p) {
        const __m256i d = _mm256_sub_epi32(rho, _mm256_set1_epi32(kLaterTurn[p]));
        const __m256i turn = _mm256_set1_epi32(360);
        const __m256i over = _mm256_and_si256(_mm256_cmpgt_epi32(d, _mm256_set1_epi32(180)), turn);
        const __m256i under = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-179), d), turn);
        const __m256i folded = _mm256_abs_epi32(_mm256_add_epi32(_mm256_sub_epi32(d, over), under));
        const __m256i outside =
            _mm256_or_si256(notLoose, _mm256_cmpgt_epi32(folded, _mm256_set1_epi32(kCandidateAngle + 1)));
        const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
        const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackOrder[mask])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to.later[p].End()), _mm256_permutevar8x32_epi32(pairs, order));
        to.later[p].Advance(static_cast<size_t>(std::popcount(mask)));
      }
      above = _mm256_max_epi32(above, _mm256_andnot_si256(notLoose, _mm256_add_epi32(_mm256_max_epi32(j, l),
                                                                                   _mm256_set1_epi32(1))));
    }
  }
  if constexpr (kLater) {
    alignas(32) int most[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(most), above);
    for (const int m : most) *to.nFixed = std::max(*to.nFixed, m);
  }
  return t;
}
#endif

}  // namespace

// Every agreement found and its mirrored one, by a stable counting sort by
// row: within a row the partners stay one after another. Sorted in `room`, a
// buffer that only grows, then copied out. kPlain places each record field by
// field; the fast form moves a record as two overlapping 4-byte words (row,
// partner, j, l and l, distance, bins), the mirrored one with the bytes of its
// first word swapped in pairs.
void SortByRow(const std::vector<Agreement>& found, int nF, std::vector<int>& rowStart, std::vector<Agreement>& room,
               std::vector<Agreement>& out, Path path) {
  rowStart.assign(nF + 1, 0);
  for (const Agreement& g : found) ++rowStart[g.row + 1], ++rowStart[g.partner + 1];
  for (int i = 0; i < nF; ++i) rowStart[i + 1] += rowStart[i];
  if (room.size() < 2 * found.size()) room.resize(2 * found.size());
  Agreement* to = room.data();
  int* start = rowStart.data();
  if (path == Path::kPlain) {
    for (const Agreement& g : found) {
      to[start[g.row]++] = g;
      to[start[g.partner]++] = {g.partner, g.row, g.l, g.j, g.distance, g.primary, g.secondary};
    }
  } else {
    static_assert(sizeof(Agreement) == 7 && offsetof(Agreement, l) == 3);
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(to);
    for (const Agreement& g : found) {
      uint32_t head, tail;
      std::memcpy(&head, &g, 4);
      std::memcpy(&tail, reinterpret_cast<const unsigned char*>(&g) + 3, 4);
      unsigned char* const direct = bytes + static_cast<size_t>(start[g.row]++) * sizeof(Agreement);
      std::memcpy(direct, &head, 4);
      std::memcpy(direct + 3, &tail, 4);
      const uint32_t swapped = (head & 0x00FF00FFu) << 8 | (head >> 8 & 0x00FF00FFu);
      unsigned char* const mirrored = bytes + static_cast<size_t>(start[g.partner]++) * sizeof(Agreement);
      std::memcpy(mirrored + 3, &tail, 4);
      std::memcpy(mirrored, &swapped, 4);
    }
  }
  out.assign(to, to + 2 * found.size());
}


namespace {
// Buffers kept per thread between calls.
struct Scratch {
  std::vector<Agreement> found, foundRoom, sorted;
  std::vector<LooseAgreement> laterRoom[kLaterPasses];
  std::vector<int> live, rowStart;
  Queries queries;
  std::vector<uint32_t> hits;
  HitTests tests;
};

}  // namespace

void FindAgreements(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, int nS,
                    const CoreOptions& o, const std::vector<uint8_t>& candidate, std::vector<Agreement>& out,
                    Path path) {
  out.clear();
  if (nF <= 0 || nS <= 0 || o.tolerance < 0 || grid.words == 0) return;
  Scratch& buffers = PerThread<Scratch>();
  std::vector<Agreement>& found = buffers.found;
  std::vector<int>& live = buffers.live;
  found.clear();
  live.clear();
  for (int i = 0; i < nF; ++i)
    if (std::any_of(&candidate[i * nS], &candidate[i * nS] + nS, [](uint8_t c) { return c != 0; }))
      live.push_back(i);
  const uint8_t* flags = candidate.data();
  const int tolerance = o.tolerance;
  const bool coarse = o.coarse;
  Appender<Agreement> agreements(found, buffers.foundRoom);
  VisitTargets targets;
  targets.flags = flags;
  targets.nFlags = static_cast<int>(candidate.size());
  targets.nS = nS;
  targets.agreements = &agreements;
  SearchGrid(t1, nF, grid, live, tolerance, coarse, path, buffers.queries, buffers.hits, buffers.tests,
             [&](size_t n) { agreements.Room(n + 1); },
             [&](int i, int k, int j, int l, uint8_t pass, int dd, int rho) {
               Record(i, k, j, l, dd, rho, agreements,
                      ((pass & kExact) != 0) & ((flags[i * nS + j] & flags[k * nS + l]) != 0));
             },
             [&](const Queries& queries, size_t kept) -> size_t {
#if defined(__SSE2__)
               if (HasAvx2() && grid.js.size() >= 4 && targets.nFlags >= 4)
                 return VisitPassing8<false>(queries, kept, grid, targets);
#endif
               return 0;
             });
  agreements.Close();
  SortByRow(found, nF, buffers.rowStart, buffers.sorted, out, path);
}

bool CanShareAgreements(const CoreOptions& o) { return o.tolerance >= 0 && o.tolerance <= 170; }

void FindLooseAgreements(const std::vector<PairEntry>& turnedBase, int nT, const SupportGrid& fixedGrid,
                         const CoreOptions& o, SharedAgreements& out, const std::vector<uint8_t>* candidate, int nS,
                         std::vector<Agreement>* firstPass, Path path, bool fixedFirst) {
  for (int p = 0; p < kLaterPasses; ++p) {
    out.byTurned[p].clear();
    out.byFixed[p].clear();
    out.byFixedReady[p] = false;
  }
  out.ready = true;
  out.nFixed = 0;
  if (firstPass) firstPass->clear();
  if (nT <= 0 || fixedGrid.words == 0) return;
  Scratch& buffers = PerThread<Scratch>();
  std::vector<Agreement>& found = buffers.found;
  found.clear();
  const uint8_t* flags = candidate ? candidate->data() : nullptr;
  std::vector<int>& rows = buffers.live;
  rows.resize(nT);
  for (int u = 0; u < nT; ++u) rows[u] = u;
  const bool coarse = o.coarse;
  int nFixed = 0;
  const int tolerance = o.tolerance;
  Appender<Agreement> agreements(found, buffers.foundRoom);
  Appender<LooseAgreement> later[kLaterPasses] = {Appender<LooseAgreement>(out.byTurned[0], buffers.laterRoom[0]),
                                                  Appender<LooseAgreement>(out.byTurned[1], buffers.laterRoom[1]),
                                                  Appender<LooseAgreement>(out.byTurned[2], buffers.laterRoom[2])};
  // The first pass's candidates: rows of the turned side, or of the fixed side.
  const int stride = fixedFirst ? nT : nS;
  VisitTargets targets;
  targets.flags = flags;
  targets.nFlags = flags ? static_cast<int>(candidate->size()) : 0;
  targets.nS = stride;
  targets.fixedFirst = fixedFirst;
  targets.agreements = flags ? &agreements : nullptr;
  targets.later = later;
  targets.nFixed = &nFixed;
  SearchGrid(turnedBase, nT, fixedGrid, rows, tolerance, coarse, path, buffers.queries, buffers.hits, buffers.tests,
             [&](size_t n) {
               if (flags) agreements.Room(n + 1);
               for (Appender<LooseAgreement>& a : later) a.Room(n);
             },
             [&](int u, int v, int j, int l, uint8_t pass, int dd, int rho) {
               if (flags && fixedFirst)
                 Record(j, l, u, v, dd, -rho, agreements,
                        ((pass & kExact) != 0) & ((flags[j * stride + u] & flags[l * stride + v]) != 0));
               else if (flags)
                 Record(u, v, j, l, dd, rho, agreements,
                        ((pass & kExact) != 0) & ((flags[u * stride + j] & flags[v * stride + l]) != 0));
               const bool loose = (pass & kLoose) != 0;
               const LooseAgreement x{uint8_t(u), uint8_t(v), uint8_t(j), uint8_t(l)};
               // No later pass for a hit that is not loose; nFixed the larger
               // of the two by masks, as the hits come unpredictably.
               const unsigned passes = LaterPassesOf(rho) & (0u - loose);
               for (int p = 0; p < kLaterPasses; ++p) later[p].Put(x, passes >> p & 1);
               const int above = (std::max(j, l) + 1) & (0 - static_cast<int>(loose));
               nFixed = nFixed ^ ((nFixed ^ above) & (0 - static_cast<int>(above > nFixed)));
             },
             [&](const Queries& queries, size_t kept) -> size_t {
#if defined(__SSE2__)
               if (HasAvx2() && fixedGrid.js.size() >= 4 && (!flags || targets.nFlags >= 4))
                 return VisitPassing8<true>(queries, kept, fixedGrid, targets);
#endif
               return 0;
             });
  agreements.Close();
  for (Appender<LooseAgreement>& a : later) a.Close();
  out.nFixed = nFixed;
  if (firstPass) SortByRow(found, fixedFirst ? fixedGrid.n : nT, buffers.rowStart, buffers.sorted, *firstPass, path);
}

}  // namespace ridge::match
