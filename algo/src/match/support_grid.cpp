// The list-2 grid and the search of agreeing pair entries. A list-1 entry
// reads one run of the grid: the list of its first relative direction's cell
// over the distance buckets of its window, so that one contiguous stretch of
// columns, tested sixteen entries at a time, holds every entry that can agree
// with it. An agreement of (i, k) with (j, l) is the same as that of (k, i)
// with (l, j): each unordered list-1 pair is searched once.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

// The turn of the line directions of the passes after the first, in degrees.
constexpr int kLaterTurn[kLaterPasses] = {90, -90, 180};

// Angles from -179 (as the tables hold them, -179..180) as 0..359.
int Position(int angle) {
  const int v = angle + 179;
  return static_cast<unsigned>(v) < 360u ? v : (v % 360 + 360) % 360;
}

int Key(int distance) { return std::clamp(distance, 0, kGridLastDistance); }

// Direction cell of each position 0..359.
constexpr auto kCellOfPosition = [] {
  std::array<uint8_t, 360> cells{};
  for (int v = 0; v < 360; ++v) cells[v] = static_cast<uint8_t>(v / kGridCell);
  return cells;
}();

// The distance buckets of the window of a distance: lo..hi - 1.
void Buckets(int d, int& lo, int& hi) {
  lo = Key(d - (kDistanceSlack - 1)) / kGridBucket;
  hi = Key(d + (kDistanceSlack - 1)) / kGridBucket + 1;
}

// The lists that an entry goes to, by the position of its first relative
// direction: `copies` places of the index row, cells (counted round) or the
// place no cell reads where the position has fewer.
struct Membership {
  int copies = 1;
  bool all = false;
  std::vector<uint8_t> cells;  // copies per position
};
// Cell c holds the positions p within `tolerance` of one of its own, c * w -
// tolerance <= p <= c * w + w - 1 + tolerance (counted round): cells
// floor((p - tolerance) / w) to floor((p + tolerance) / w). Where every list
// would hold every entry (no position lies farther than 180 - w / 2 from a
// cell) they become the one list of every cell (cell 0).
void MembershipFor(int tolerance, Membership& m) {
  const int reach = std::clamp(tolerance, 0, 180);
  m.all = reach >= 180 - kGridCell / 2;
  m.copies = m.all ? 1 : (2 * reach + kGridCell - 1) / kGridCell + 1;
  m.cells.resize(360 * static_cast<size_t>(m.copies));
  for (int p = 0; p < 360; ++p) {
    const int first = (p - reach + 360) / kGridCell, last = m.all ? first : (p + reach + 360) / kGridCell;
    for (int s = 0; s < m.copies; ++s)
      m.cells[p * m.copies + s] = static_cast<uint8_t>(m.all ? 0 : first + s <= last ? (first + s) % kGridCells
                                                                                      : kGridStride - 1);
  }
}

// f(std::integral_constant<int, copies>) for 1 to 3 copies, else f of 0.
template <class F>
void WithCopies(int copies, F f) {
  switch (copies) {
    case 1: return f(std::integral_constant<int, 1>());
    case 2: return f(std::integral_constant<int, 2>());
    case 3: return f(std::integral_constant<int, 3>());
    default: return f(std::integral_constant<int, 0>());
  }
}

}  // namespace

// Counting sort of the entries' copies by (bucket, cell), then their columns.
void BuildGrid(const std::vector<PairEntry>& t2, int nS, int tolerance, SupportGrid& g, Path) {
  g.tolerance = tolerance;
  g.n = nS;
  g.table.assign(t2.begin(), t2.begin() + static_cast<size_t>(nS) * nS);
  struct Scratch {
    Membership membership;
    std::vector<uint32_t> next;
  };
  Scratch& x = PerThread<Scratch>();
  Membership& m = x.membership;
  MembershipFor(tolerance, m);
  g.start.assign(static_cast<size_t>(kGridBuckets + 1) * kGridStride, 0);
  const PairEntry* __restrict const table = t2.data();
  const uint8_t* __restrict const cells = m.cells.data();
  // f(j, l, entry, its index row, its places in the row) of every entry (j != l), in table order.
  auto eachEntry = [&](auto copiesKnown, auto f) {
    constexpr int kCopies = decltype(copiesKnown)::value;
    const int copies = kCopies ? kCopies : m.copies;
    auto entries = [&](int j, int l0, int l1) {
      for (int l = l0, p = j * nS + l0; l < l1; ++l, ++p) {
        const PairEntry e = table[p];
        f(j, l, e, Key(e.d) / kGridBucket * kGridStride, cells + Position(e.r1) * copies, copies);
      }
    };
    for (int j = 0; j < nS; ++j) {
      entries(j, 0, j);
      entries(j, j + 1, nS);
    }
  };
  WithCopies(m.copies, [&](auto copiesKnown) {
    // The copies of bucket b counted at row b + 1.
    uint32_t* __restrict const counts = g.start.data() + kGridStride;
    eachEntry(copiesKnown, [&](int, int, const PairEntry&, int row, const uint8_t* at, int copies) {
      for (int s = 0; s < copies; ++s) ++counts[row + at[s]];
    });
  });
  // Row b: each list's copies of the buckets below b; the last row its length.
  uint32_t* const start = g.start.data();
  for (int b = 1; b <= kGridBuckets; ++b)
    for (int c = 0; c < kGridStride; ++c) start[b * kGridStride + c] += start[(b - 1) * kGridStride + c];
  uint32_t base[kGridStride] = {};
  for (int c = 1; c < kGridStride; ++c) base[c] = base[c - 1] + start[kGridBuckets * kGridStride + c - 1];
  for (int b = 0; b <= kGridBuckets; ++b)
    for (int c = 0; c < kGridStride; ++c) start[b * kGridStride + c] += base[c];
  const size_t total = start[kGridBuckets * kGridStride + kGridStride - 1];
  if (m.all)
    for (int b = 0; b <= kGridBuckets; ++b)
      for (int c = 1; c < kGridStride; ++c) start[b * kGridStride + c] = start[b * kGridStride];
  for (auto* column : {&g.d, &g.t, &g.r1, &g.r2}) column->resize(total + kGridRunPad);
  g.jl.resize(total + kGridRunPad);
  x.next.assign(g.start.begin(), g.start.begin() + kGridBuckets * kGridStride);
  WithCopies(m.copies, [&](auto copiesKnown) {
    uint32_t* __restrict const next = x.next.data();
    int16_t* __restrict const d = g.d.data();
    int16_t* __restrict const t = g.t.data();
    int16_t* __restrict const r1 = g.r1.data();
    int16_t* __restrict const r2 = g.r2.data();
    uint16_t* __restrict const jl = g.jl.data();
    eachEntry(copiesKnown, [&](int j, int l, const PairEntry& e, int row, const uint8_t* cellsOf, int copies) {
      const uint16_t pair = static_cast<uint16_t>(j << 8 | l);
      for (int s = 0; s < copies; ++s) {
        const uint32_t at = next[row + cellsOf[s]]++;
        d[at] = e.d;
        t[at] = e.t;
        r1[at] = e.r1;
        r2[at] = e.r2;
        jl[at] = pair;
      }
    });
  });
}

namespace {

#if defined(__SSE2__)
// Eight entries {d, t, r1, r2} (four registers) as one register per field.
void Fields8(const PairEntry* e, __m128i& d, __m128i& t, __m128i& r1, __m128i& r2) {
  const __m128i* in = reinterpret_cast<const __m128i*>(e);
  const __m128i e01 = _mm_loadu_si128(in), e23 = _mm_loadu_si128(in + 1);
  const __m128i e45 = _mm_loadu_si128(in + 2), e67 = _mm_loadu_si128(in + 3);
  const __m128i u1 = _mm_unpacklo_epi16(e01, e23), u2 = _mm_unpackhi_epi16(e01, e23);
  const __m128i u3 = _mm_unpacklo_epi16(e45, e67), u4 = _mm_unpackhi_epi16(e45, e67);
  const __m128i v1 = _mm_unpacklo_epi16(u1, u2), v2 = _mm_unpackhi_epi16(u1, u2);
  const __m128i v3 = _mm_unpacklo_epi16(u3, u4), v4 = _mm_unpackhi_epi16(u3, u4);
  d = _mm_unpacklo_epi64(v1, v3);
  t = _mm_unpackhi_epi64(v1, v3);
  r1 = _mm_unpacklo_epi64(v2, v4);
  r2 = _mm_unpackhi_epi64(v2, v4);
}

// b - a of angles -179..180 folded into -179..180, eight lanes.
__m128i AngleDiff8(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(b, a), turn = _mm_set1_epi16(360);
  const __m128i above = _mm_and_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(180)), turn);
  const __m128i below = _mm_and_si128(_mm_cmplt_epi16(d, _mm_set1_epi16(-179)), turn);
  return _mm_add_epi16(_mm_sub_epi16(d, above), below);
}

__m128i Abs8(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
#endif

// One hit, as the plain path and the vector path's tail test it.
void TestHit(const PairEntry& a, const PairEntry& b, int tolerance, bool coarse, uint8_t& pass, int16_t& rho,
             int16_t& dd) {
  const int e1 = AngleDiff(b.r1, a.r1), e2 = AngleDiff(b.r2, a.r2), r = AngleDiff(a.t, b.t);
  const int d = std::abs(a.d - b.d), reach = tolerance + 1;
  const bool exact = (d < kDistanceSlack) & (std::abs(e1) <= tolerance) & (std::abs(e2) <= tolerance) &
                     (coarse | (std::abs(e1 - e2) <= tolerance)) & (std::abs(r) <= kCandidateAngle);
  const bool loose = (d < kDistanceSlack) & (std::abs(e1) <= reach) & (std::abs(e2) <= reach) &
                     (coarse | (std::abs(e1 - e2) <= reach + 1)) & (std::abs(r) >= kCandidateAngle - 1);
  pass = static_cast<uint8_t>((exact ? kExact : 0) | (loose ? kLoose : 0));
  rho = static_cast<int16_t>(r);
  dd = static_cast<int16_t>(std::min(d, 32767));
}


#if defined(__SSE2__)
// The limits of the hit tests for a tolerance, in 16-bit lanes.
struct HitLimits {
  int16_t tolerance, reach, between, looseBetween;
  HitLimits(int tolerance, bool coarse) {
    // Tolerances beyond any difference of directions act as 1000, those that
    // no difference meets even with the loose test's two degrees more as -3.
    const int clamped = std::clamp(tolerance, -3, 1000);
    this->tolerance = static_cast<int16_t>(clamped);
    reach = static_cast<int16_t>(clamped + 1);
    between = static_cast<int16_t>(coarse ? 1000 : clamped);
    looseBetween = static_cast<int16_t>(coarse ? 1000 : clamped + 2);
  }
};

// HitBits16 in eight lanes.
template <bool kWithLoose = true>
inline __m128i HitBits8(__m128i ad, __m128i at, __m128i a1, __m128i a2, __m128i bd, __m128i bt, __m128i b1,
                        __m128i b2, __m128i lanes, const HitLimits& limits, __m128i& r, __m128i& dd) {
  const __m128i s1 = AngleDiff8(b1, a1), s2 = AngleDiff8(b2, a2);
  const __m128i e1 = Abs8(s1), e2 = Abs8(s2), e12 = Abs8(_mm_sub_epi16(s1, s2));
  r = AngleDiff8(at, bt);
  const __m128i ar = Abs8(r);
  // |a.d - b.d| without overflow: both saturated differences.
  dd = _mm_max_epi16(_mm_subs_epi16(ad, bd), _mm_subs_epi16(bd, ad));
  const __m128i near = _mm_and_si128(_mm_cmplt_epi16(dd, _mm_set1_epi16(kDistanceSlack)), lanes);
  const __m128i tol = _mm_set1_epi16(limits.tolerance);
  const __m128i exact = _mm_andnot_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(e1, tol), _mm_cmpgt_epi16(e2, tol)),
                   _mm_or_si128(_mm_cmpgt_epi16(e12, _mm_set1_epi16(limits.between)),
                                _mm_cmpgt_epi16(ar, _mm_set1_epi16(kCandidateAngle)))),
      near);
  const __m128i bits = _mm_and_si128(exact, _mm_set1_epi16(kExact));
  if constexpr (!kWithLoose) return bits;
  const __m128i reach = _mm_set1_epi16(limits.reach);
  const __m128i loose = _mm_andnot_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(e1, reach), _mm_cmpgt_epi16(e2, reach)),
                   _mm_or_si128(_mm_cmpgt_epi16(e12, _mm_set1_epi16(limits.looseBetween)),
                                _mm_cmplt_epi16(ar, _mm_set1_epi16(kCandidateAngle - 1)))),
      near);
  return _mm_or_si128(bits, _mm_and_si128(loose, _mm_set1_epi16(kLoose)));
}

// b - a of angles -179..180 folded into -179..180, sixteen lanes.
RIDGEMATCH_AVX2 inline __m256i AngleDiff16(__m256i a, __m256i b) {
  const __m256i d = _mm256_sub_epi16(b, a), turn = _mm256_set1_epi16(360);
  const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi16(d, _mm256_set1_epi16(180)), turn);
  const __m256i below = _mm256_and_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(-179), d), turn);
  return _mm256_add_epi16(_mm256_sub_epi16(d, above), below);
}

// Sixteen entries' fields, one register each, from entries at e (aligned).
RIDGEMATCH_AVX2 inline void Fields16(const PairEntry* e, __m256i& d, __m256i& t, __m256i& r1, __m256i& r2) {
  __m128i d0, t0, a0, b0, d1, t1, a1, b1;
  Fields8(e, d0, t0, a0, b0);
  Fields8(e + 8, d1, t1, a1, b1);
  d = _mm256_inserti128_si256(_mm256_castsi128_si256(d0), d1, 1);
  t = _mm256_inserti128_si256(_mm256_castsi128_si256(t0), t1, 1);
  r1 = _mm256_inserti128_si256(_mm256_castsi128_si256(a0), a1, 1);
  r2 = _mm256_inserti128_si256(_mm256_castsi128_si256(b0), b1, 1);
}

// TestHit in sixteen lanes from the fields of entries a and b: the pass bits
// (kLoose only with kWithLoose) of the lanes set in `lanes`, with the
// line-direction and distance differences.
template <bool kWithLoose = true>
RIDGEMATCH_AVX2 inline __m256i HitBits16(__m256i ad, __m256i at, __m256i a1, __m256i a2, __m256i bd, __m256i bt,
                                         __m256i b1, __m256i b2, __m256i lanes, const HitLimits& limits, __m256i& r,
                                         __m256i& dd) {
  const __m256i s1 = AngleDiff16(b1, a1), s2 = AngleDiff16(b2, a2);
  const __m256i e1 = _mm256_abs_epi16(s1), e2 = _mm256_abs_epi16(s2);
  const __m256i e12 = _mm256_abs_epi16(_mm256_sub_epi16(s1, s2));
  r = AngleDiff16(at, bt);
  const __m256i ar = _mm256_abs_epi16(r);
  // |a.d - b.d| without overflow: both saturated differences.
  dd = _mm256_max_epi16(_mm256_subs_epi16(ad, bd), _mm256_subs_epi16(bd, ad));
  const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(kDistanceSlack), dd), lanes);
  const __m256i tol = _mm256_set1_epi16(limits.tolerance);
  const __m256i exact = _mm256_andnot_si256(
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(e1, tol), _mm256_cmpgt_epi16(e2, tol)),
                      _mm256_or_si256(_mm256_cmpgt_epi16(e12, _mm256_set1_epi16(limits.between)),
                                      _mm256_cmpgt_epi16(ar, _mm256_set1_epi16(kCandidateAngle)))),
      near);
  const __m256i bits = _mm256_and_si256(exact, _mm256_set1_epi16(kExact));
  if constexpr (!kWithLoose) return bits;
  const __m256i reach = _mm256_set1_epi16(limits.reach);
  const __m256i loose = _mm256_andnot_si256(
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(e1, reach), _mm256_cmpgt_epi16(e2, reach)),
                      _mm256_or_si256(_mm256_cmpgt_epi16(e12, _mm256_set1_epi16(limits.looseBetween)),
                                      _mm256_cmpgt_epi16(_mm256_set1_epi16(kCandidateAngle - 1), ar))),
      near);
  return _mm256_or_si256(bits, _mm256_and_si256(loose, _mm256_set1_epi16(kLoose)));
}

// The hits c.. of TestHits sixteen at a time, their entries gathered four at
// a time; returns where it stopped. The lanes of the last block beyond h are
// not loaded: they test entries a[0] and b[0] (there are some where there are
// hits) and are not read.
RIDGEMATCH_AVX2 size_t TestHits16(const uint32_t* hits, size_t h, const PairEntry* a, const PairEntry* b,
                                  const HitLimits& limits, HitTests& out) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const long long* as = reinterpret_cast<const long long*>(a);
  const long long* bs = reinterpret_cast<const long long*>(b);
  const __m256i laneIndex = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  alignas(32) PairEntry qa[16], gb[16];
  size_t c = 0;
  for (; c < h; c += 16) {
    for (int half = 0; half < 2; ++half) {
      const size_t at = c + 8 * half;
      const __m256i id =
          at + 8 <= h ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hits + at))
                      : _mm256_maskload_epi32(reinterpret_cast<const int*>(hits + at),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(h > at ? h - at : 0)),
                                                                 laneIndex));
      const __m256i q = _mm256_srli_epi32(id, 16), e = _mm256_and_si256(id, low);
      __m256i* toA = reinterpret_cast<__m256i*>(qa + 8 * half);
      __m256i* toB = reinterpret_cast<__m256i*>(gb + 8 * half);
      _mm256_store_si256(toA, _mm256_i32gather_epi64(as, _mm256_castsi256_si128(q), 8));
      _mm256_store_si256(toA + 1, _mm256_i32gather_epi64(as, _mm256_extracti128_si256(q, 1), 8));
      _mm256_store_si256(toB, _mm256_i32gather_epi64(bs, _mm256_castsi256_si128(e), 8));
      _mm256_store_si256(toB + 1, _mm256_i32gather_epi64(bs, _mm256_extracti128_si256(e, 1), 8));
    }
    __m256i ad, at, a1, a2, bd, bt, b1, b2;
    Fields16(qa, ad, at, a1, a2);
    Fields16(gb, bd, bt, b1, b2);
    __m256i r, dd;
    const __m256i pass = HitBits16(ad, at, a1, a2, bd, bt, b1, b2, _mm256_set1_epi16(-1), limits, r, dd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.pass.data() + c),
                     _mm_packus_epi16(_mm256_castsi256_si128(pass), _mm256_extracti128_si256(pass, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.rho.data() + c), r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.dd.data() + c), dd);
  }
  return c;
}
#endif

}  // namespace

// TestHit of every hit (q << 16 | e: entries a[q] and b[e]); eight at a time
// in 16-bit lanes where SSE2 is there, sixteen where AVX2 is (the tables'
// directions lie in -179..180).
void TestHits(const uint32_t* hits, size_t h, const PairEntry* a, const PairEntry* b, int tolerance, bool coarse,
              HitTests& out, Path path) {
  if (out.pass.size() < h + 16) {
    out.pass.resize(2 * h + 16);
    out.rho.resize(2 * h + 16);
    out.dd.resize(2 * h + 16);
  }
  size_t c = 0;
#if defined(__SSE2__)
  const HitLimits limits(tolerance, coarse);
  if (path == Path::kFast && HasAvx2()) c = TestHits16(hits, h, a, b, limits, out);
  if (path != Path::kPlain) {
    alignas(16) PairEntry qa[8], gb[8];
    // The last block padded with the first hit again (its lanes beyond h are not read).
    for (; c < h; c += 8) {
      for (int lane = 0; lane < 8; ++lane) {
        const uint32_t hit = hits[c + lane < h ? c + lane : 0];
        qa[lane] = a[hit >> 16];
        gb[lane] = b[hit & 0xFFFF];
      }
      __m128i ad, at, a1, a2, bd, bt, b1, b2;
      Fields8(qa, ad, at, a1, a2);
      Fields8(gb, bd, bt, b1, b2);
      __m128i r, dd;
      const __m128i pass = HitBits8(ad, at, a1, a2, bd, bt, b1, b2, _mm_set1_epi16(-1), limits, r, dd);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.pass.data() + c), _mm_packus_epi16(pass, pass));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.rho.data() + c), r);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.dd.data() + c), dd);
    }
  }
#endif
  for (; c < h; ++c) TestHit(a[hits[c] >> 16], b[hits[c] & 0xFFFF], tolerance, coarse, out.pass[c], out.rho[c], out.dd[c]);
}

namespace {

// The searches of one row: its entries, each one's run of the grid (cell
// list and distance buckets) as columns begin..end - 1, and the run hits
// that pass their tests, in order.
struct RowRuns {
  std::vector<PairEntry> a;
  std::vector<uint32_t> begin, end;
  std::vector<uint16_t> query;  // the hit's entry of the row
  std::vector<uint32_t> place;  // its grid entry (column place)
  std::vector<uint8_t> pass;
  std::vector<int16_t> rho, dd;
  void Resize(size_t n) {
    a.resize(n);
    begin.resize(n);
    end.resize(n);
  }
  void Room(size_t n) {
    if (query.size() >= n) return;
    for (auto* v : {&rho, &dd}) v->resize(2 * n);
    query.resize(2 * n);
    place.resize(2 * n);
    pass.resize(2 * n);
  }
};

// The tests of one block of lanes, for the hits a lane passes: TestHit's
// pass bits, line-direction and distance differences; lanes beyond the
// block's kBlockLanes for the sentinel of RunHits.
constexpr int kBlockLanes = 16, kUnrolledBlocks = 3;
struct LaneTests {
  alignas(32) int16_t pass[64] = {}, rho[64] = {}, dd[64] = {};
};
static_assert(kUnrolledBlocks * kBlockLanes < 64);

// The hits of lanes m (lane bits of a block of `lanes` from place `from`):
// the first two written whether there or not, each counted only where there,
// and a branch only for a third. Writes two hits' room past the count it returns.
// The run columns and a row's hit arrays as plain pointers, read once per row.
struct RunColumns {
  const int16_t *d, *t, *r1, *r2;
};
struct HitArrays {
  uint16_t* query;
  uint32_t* place;
  uint8_t* pass;
  int16_t *rho, *dd;
};
[[gnu::always_inline]] inline void PutHit(uint64_t bits, int q, uint32_t from, const LaneTests& lanes,
                                           const HitArrays& out, size_t& kept) {
  const int lane = __builtin_ctzll(bits | uint64_t{1} << 63);
  out.query[kept] = static_cast<uint16_t>(q);
  out.place[kept] = from + static_cast<uint32_t>(lane);
  out.pass[kept] = static_cast<uint8_t>(lanes.pass[lane]);
  out.rho[kept] = lanes.rho[lane];
  out.dd[kept] = lanes.dd[lane];
  kept += bits != 0;
}
[[gnu::always_inline]] inline size_t RunHits(uint64_t m, int q, uint32_t from, const LaneTests& lanes,
                                             const HitArrays& out, size_t kept) {
  PutHit(m, q, from, lanes, out, kept);
  m &= m - 1;
  PutHit(m, q, from, lanes, out, kept);
  m &= m - 1;
  for (; m; m &= m - 1) [[unlikely]] PutHit(m, q, from, lanes, out, kept);
  return kept;
}

// The blocks that most runs of a row need (at most an eighth of them longer),
// up to kUnrolledBlocks.
int RowBlocks(const RowRuns& x, int count) {
  int longer[kUnrolledBlocks + 1] = {};
  for (int q = 0; q < count; ++q) {
    const uint32_t n = x.end[q] - x.begin[q];
    for (int b = 0; b <= kUnrolledBlocks; ++b) longer[b] += n > static_cast<uint32_t>(b * kBlockLanes);
  }
  int blocks = 1;
  while (blocks < kUnrolledBlocks && 8 * longer[blocks] > count) ++blocks;
  return blocks;
}

#if defined(__SSE2__)
// TestHit of sixteen run entries at column place `at` against entry a, lanes
// from `valid` on counted as failing: the lanes' tests into `to` (from lane
// `lane`), the passing lanes' bits returned. Sixteen lanes at once with AVX2.
struct RunBlockAvx2 {
  template <bool kWithLoose>
  RIDGEMATCH_AVX2 static unsigned Test(const RunColumns& g, size_t at, int valid, const PairEntry& a,
                                       const HitLimits& limits, LaneTests& to, int lane) {
    const __m256i bd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.d + at));
    const __m256i bt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.t + at));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.r1 + at));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.r2 + at));
    const __m256i lanes = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(valid)),
                                             _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    __m256i r, diff;
    const __m256i bits =
        HitBits16<kWithLoose>(_mm256_set1_epi16(a.d), _mm256_set1_epi16(a.t), _mm256_set1_epi16(a.r1),
                              _mm256_set1_epi16(a.r2), bd, bt, b1, b2, lanes, limits, r, diff);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to.pass + lane), bits);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to.rho + lane), r);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to.dd + lane), diff);
    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_setzero_si128())));
  }
};

// The same as two blocks of eight lanes with SSE2.
struct RunBlockSse2 {
  template <bool kWithLoose>
  [[gnu::always_inline]] static unsigned Half(const RunColumns& g, size_t at, int valid, const PairEntry& a, const HitLimits& limits,
                       LaneTests& to, int lane) {
    const __m128i bd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.d + at));
    const __m128i bt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.t + at));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.r1 + at));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.r2 + at));
    const __m128i lanes =
        _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<int16_t>(valid)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    __m128i r, diff;
    const __m128i bits = HitBits8<kWithLoose>(_mm_set1_epi16(a.d), _mm_set1_epi16(a.t), _mm_set1_epi16(a.r1),
                                              _mm_set1_epi16(a.r2), bd, bt, b1, b2, lanes, limits, r, diff);
    _mm_store_si128(reinterpret_cast<__m128i*>(to.pass + lane), bits);
    _mm_store_si128(reinterpret_cast<__m128i*>(to.rho + lane), r);
    _mm_store_si128(reinterpret_cast<__m128i*>(to.dd + lane), diff);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(bits, _mm_setzero_si128()),
                                                                   _mm_setzero_si128())));
  }
  template <bool kWithLoose>
  [[gnu::always_inline]] static unsigned Test(const RunColumns& g, size_t at, int valid, const PairEntry& a, const HitLimits& limits,
                       LaneTests& to, int lane) {
    return Half<kWithLoose>(g, at, valid, a, limits, to, lane) |
           Half<kWithLoose>(g, at + 8, valid - 8, a, limits, to, lane + 8) << 8;
  }
};

// The passing hits of a row's runs, kBlocks blocks of each read without a
// loop (and any more after them); returns their count. Inlined into the
// function of Block's instruction set.
template <class Block, int kBlocks, bool kWithLoose>
[[gnu::always_inline]] inline size_t RowRunHitsOf(const SupportGrid& g, const HitLimits& limits, int count,
                                                  RowRuns& x) {
  const RunColumns columns{g.d.data(), g.t.data(), g.r1.data(), g.r2.data()};
  const HitArrays out{x.query.data(), x.place.data(), x.pass.data(), x.rho.data(), x.dd.data()};
  const PairEntry* const entries = x.a.data();
  const uint32_t *const begin = x.begin.data(), *const end = x.end.data();
  const HitLimits k = limits;
  LaneTests lanes;
  size_t kept = 0;
  for (int q = 0; q < count; ++q) {
    const PairEntry a = entries[q];
    const uint32_t from = begin[q];
    const int n = static_cast<int>(std::min<uint32_t>(end[q] - from, 1u << 30));
    uint64_t m = 0;
    for (int b = 0; b < kBlocks; ++b) {
      const int valid = std::clamp(n - b * kBlockLanes, 0, kBlockLanes);
      m |= static_cast<uint64_t>(
               Block::template Test<kWithLoose>(columns, from + b * kBlockLanes, valid, a, k, lanes, b * kBlockLanes))
           << (b * kBlockLanes);
    }
    kept = RunHits(m, q, from, lanes, out, kept);
    for (int b = kBlocks; b * kBlockLanes < n; ++b) [[unlikely]] {
      const uint32_t at = from + static_cast<uint32_t>(b * kBlockLanes);
      const int valid = std::min(n - b * kBlockLanes, kBlockLanes);
      kept = RunHits(Block::template Test<kWithLoose>(columns, at, valid, a, k, lanes, 0), q, at, lanes, out, kept);
    }
  }
  return kept;
}

template <class Block>
[[gnu::always_inline]] inline size_t RowRunHitsWith(int blocks, bool loose, const SupportGrid& g,
                                                    const HitLimits& limits, int count, RowRuns& x) {
  static_assert(kUnrolledBlocks == 3);
  if (loose) {
    if (blocks == 1) return RowRunHitsOf<Block, 1, true>(g, limits, count, x);
    if (blocks == 2) return RowRunHitsOf<Block, 2, true>(g, limits, count, x);
    return RowRunHitsOf<Block, 3, true>(g, limits, count, x);
  }
  if (blocks == 1) return RowRunHitsOf<Block, 1, false>(g, limits, count, x);
  if (blocks == 2) return RowRunHitsOf<Block, 2, false>(g, limits, count, x);
  return RowRunHitsOf<Block, 3, false>(g, limits, count, x);
}

[[gnu::flatten]] RIDGEMATCH_AVX2 size_t RowRunHitsAvx2(int blocks, bool loose, const SupportGrid& g, const HitLimits& limits,
                                      int count, RowRuns& x) {
  return RowRunHitsWith<RunBlockAvx2>(blocks, loose, g, limits, count, x);
}
[[gnu::flatten]] size_t RowRunHitsSse2(int blocks, bool loose, const SupportGrid& g, const HitLimits& limits, int count,
                      RowRuns& x) {
  return RowRunHitsWith<RunBlockSse2>(blocks, loose, g, limits, count, x);
}
#endif

// Each list-1 entry t1[i * nF + k] against every list-2 entry of its
// window's distance buckets, in the grid's order: the plain search.
template <class Room, class Visit>
void SearchPlain(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, const std::vector<int>& rows,
                 int tolerance, bool coarse, Room makeRoom, Visit visit) {
  const int nS = grid.n;
  std::vector<std::vector<std::pair<int, int>>> byBucket(kGridBuckets);
  for (int j = 0; j < nS; ++j)
    for (int l = 0; l < nS; ++l)
      if (j != l) byBucket[Key(grid.table[j * nS + l].d) / kGridBucket].push_back({j, l});
  const size_t n = rows.size();
  for (size_t p = 0; p < n; ++p)
    for (size_t q = p + 1; q < n; ++q) {
      const int i = rows[p], k = rows[q];
      const PairEntry& a = t1[i * nF + k];
      int lo = 0, hi = 0;
      Buckets(a.d, lo, hi);
      for (int b = lo; b < hi; ++b)
        for (const auto& [j, l] : byBucket[b]) {
          uint8_t pass = 0;
          int16_t rho = 0, dd = 0;
          TestHit(a, grid.table[j * nS + l], tolerance, coarse, pass, rho, dd);
          if (!pass) continue;
          makeRoom(1);
          visit(i, k, j, l, pass, dd, rho);
        }
    }
}

// For every pair i < k of `rows` (increasing), finds the grid entries that
// agree exactly or (with `loose`) loosely (TestHit) with entry a = t1[i * nF + k]
// and calls visit(i, k, j, l, pass, dd, rho) for each (j, l), in the grid's
// order; per row i, after makeRoom(n) for its n visits. The fast paths read
// the run of a's first relative direction's cell and window, the plain one
// (and builds without SSE2) the whole window.
template <class Room, class Visit>
void SearchGrid(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, const std::vector<int>& rows,
                int tolerance, bool coarse, bool loose, Path path, RowRuns& x, Room makeRoom, Visit visit) {
#if defined(__SSE2__)
  if (path != Path::kPlain) {
    const bool avx2 = path == Path::kFast && HasAvx2();
    const HitLimits limits(tolerance, coarse);
    const uint32_t* const start = grid.start.data();
    const int n = static_cast<int>(rows.size());
    x.Resize(rows.size());
    for (int p = 0; p < n; ++p) {
      const int i = rows[p];
      const PairEntry* row = &t1[i * nF];
      const int* partners = rows.data() + p + 1;
      const int count = n - p - 1;  // queries of this row: partners[q]
      size_t room = 2;
      for (int q = 0; q < count; ++q) {
        const PairEntry a = row[partners[q]];
        int lo = 0, hi = 0;
        Buckets(a.d, lo, hi);
        const int c = kCellOfPosition[Position(a.r1)];
        x.a[q] = a;
        x.begin[q] = start[lo * kGridStride + c];
        x.end[q] = start[hi * kGridStride + c];
        room += x.end[q] - x.begin[q];
      }
      x.Room(room);
      const int blocks = RowBlocks(x, count);
      const size_t kept = avx2 ? RowRunHitsAvx2(blocks, loose, grid, limits, count, x)
                               : RowRunHitsSse2(blocks, loose, grid, limits, count, x);
      makeRoom(kept);
      for (size_t t = 0; t < kept; ++t) {
        const int jl = grid.jl[x.place[t]];
        visit(i, partners[x.query[t]], jl >> 8, jl & 0xFF, x.pass[t], x.dd[t], x.rho[t]);
      }
    }
    return;
  }
#endif
  SearchPlain(t1, nF, grid, rows, tolerance, coarse, makeRoom, visit);
}

// Primary and secondary bin of each line-direction difference -45..45, as Bins gives them.
struct BinPair {
  uint8_t primary, secondary;
};
constexpr auto kBinOf = [] {
  std::array<BinPair, 2 * kCandidateAngle + 1> bins{};
  for (int r = -kCandidateAngle; r <= kCandidateAngle; ++r) {
    int primary = 0, secondary = 0;
    Bins(r, primary, secondary);
    bins[r + kCandidateAngle] = {static_cast<uint8_t>(primary), static_cast<uint8_t>(secondary)};
  }
  return bins;
}();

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

// Appends to a vector without a branch per value: each value goes into room
// past the count and is counted only where kept. Room(n) makes room for n
// values more; Close sets the vector's size to the count.
template <class T>
class Appender {
 public:
  explicit Appender(std::vector<T>& to) : to_(to), data_(to.data()), count_(to.size()), room_(to.size()) {}
  void Room(size_t n) {
    if (room_ - count_ >= n) return;
    to_.resize(std::max(2 * count_, count_ + n));
    data_ = to_.data();
    room_ = to_.size();
  }
  void Put(const T& value, bool keep) {
    data_[count_] = value;
    count_ += keep;
  }
  void Close() { to_.resize(count_); }

 private:
  std::vector<T>& to_;
  T* data_ = nullptr;
  size_t count_ = 0, room_ = 0;
};

// An agreement of (i, k) with (j, l) found by TestHits (SortByRow adds the
// mirrored one, of (k, i) with (l, j)), kept where `keep`. Its bins are those
// of a line-direction difference within the candidate angle; others (only of
// agreements not kept) are read as the nearest one.
inline void Record(int i, int k, int j, int l, int dd, int rho, Appender<Agreement>& found, bool keep) {
  const BinPair bins = kBinOf[std::clamp(rho, -kCandidateAngle, kCandidateAngle) + kCandidateAngle];
  found.Put({uint8_t(i), uint8_t(k), uint8_t(j), uint8_t(l), static_cast<uint8_t>(dd), bins.primary, bins.secondary},
            keep);
}

// Every agreement found and its mirrored one, by a stable counting sort by
// row: within a row the partners stay one after another.
void SortByRow(const std::vector<Agreement>& found, int nF, std::vector<int>& rowStart, std::vector<Agreement>& out) {
  rowStart.assign(nF + 1, 0);
  for (const Agreement& g : found) ++rowStart[g.row + 1], ++rowStart[g.partner + 1];
  for (int i = 0; i < nF; ++i) rowStart[i + 1] += rowStart[i];
  out.resize(2 * found.size());
  Agreement* to = out.data();
  int* start = rowStart.data();
  for (const Agreement& g : found) {
    to[start[g.row]++] = g;
    to[start[g.partner]++] = {g.partner, g.row, g.l, g.j, g.distance, g.primary, g.secondary};
  }
}

struct Scratch {
  std::vector<Agreement> found;
  std::vector<int> live, rowStart;
  RowRuns runs;
  HitTests tests;
  std::vector<PairEntry> pairsA, pairsB;
  std::vector<uint32_t> pairIds, sameIndex;
};

}  // namespace

void FindAgreements(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, int nS,
                    const CoreOptions& o, const std::vector<uint8_t>& candidate, std::vector<Agreement>& out,
                    Path path) {
  out.clear();
  if (nF <= 0 || nS <= 0 || o.tolerance < 0 || grid.n < 2) return;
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
  Appender<Agreement> agreements(found);
  SearchGrid(t1, nF, grid, live, tolerance, coarse, false, path, buffers.runs, [&](size_t n) { agreements.Room(n); },
             [&](int i, int k, int j, int l, uint8_t pass, int dd, int rho) {
               Record(i, k, j, l, dd, rho, agreements,
                      ((pass & kExact) != 0) & ((flags[i * nS + j] & flags[k * nS + l]) != 0));
             });
  agreements.Close();
  SortByRow(found, nF, buffers.rowStart, out);
}

bool CanShareAgreements(const CoreOptions& o) { return o.tolerance >= 0 && o.tolerance <= 170; }

void FindLooseAgreements(const std::vector<PairEntry>& turnedBase, int nT, const SupportGrid& fixedGrid,
                         const CoreOptions& o, SharedAgreements& out, const std::vector<uint8_t>* candidate, int nS,
                         std::vector<Agreement>* firstPass, Path path) {
  for (int p = 0; p < kLaterPasses; ++p) {
    out.byTurned[p].clear();
    out.byFixed[p].clear();
    out.byFixedReady[p] = false;
  }
  out.ready = true;
  out.nFixed = 0;
  if (firstPass) firstPass->clear();
  if (nT <= 0 || fixedGrid.n < 2) return;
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
  Appender<Agreement> agreements(found);
  Appender<LooseAgreement> later[kLaterPasses] = {Appender<LooseAgreement>(out.byTurned[0]),
                                                  Appender<LooseAgreement>(out.byTurned[1]),
                                                  Appender<LooseAgreement>(out.byTurned[2])};
  SearchGrid(turnedBase, nT, fixedGrid, rows, tolerance, coarse, true, path, buffers.runs,
             [&](size_t n) {
               if (flags) agreements.Room(n);
               for (Appender<LooseAgreement>& a : later) a.Room(n);
             },
             [&](int u, int v, int j, int l, uint8_t pass, int dd, int rho) {
               if (flags)
                 Record(u, v, j, l, dd, rho, agreements,
                        ((pass & kExact) != 0) & ((flags[u * nS + j] & flags[v * nS + l]) != 0));
               const bool loose = (pass & kLoose) != 0;
               const LooseAgreement x{uint8_t(u), uint8_t(v), uint8_t(j), uint8_t(l)};
               // No later pass for a hit that is not loose; nFixed the larger
               // of the two by masks, as the hits come unpredictably.
               const unsigned passes = LaterPassesOf(rho) & (0u - loose);
               for (int p = 0; p < kLaterPasses; ++p) later[p].Put(x, passes >> p & 1);
               const int above = (std::max(j, l) + 1) & (0 - static_cast<int>(loose));
               nFixed = nFixed ^ ((nFixed ^ above) & (0 - static_cast<int>(above > nFixed)));
             });
  agreements.Close();
  for (Appender<LooseAgreement>& a : later) a.Close();
  out.nFixed = nFixed;
  if (firstPass) SortByRow(found, nT, buffers.rowStart, *firstPass);
}

void GroupByFixed(SharedAgreements& shared, int later) {
  if (shared.byFixedReady[later]) return;
  shared.byFixedReady[later] = true;
  // Runs of one unordered fixed pair, by a stable counting sort.
  std::vector<int>& start = PerThread<Scratch>().rowStart;
  const int n = shared.nFixed;
  auto key = [&](const LooseAgreement& x) { return std::min(x.f, x.g) * n + std::max(x.f, x.g); };
  const std::vector<LooseAgreement>& from = shared.byTurned[later];
  std::vector<LooseAgreement>& to = shared.byFixed[later];
  start.assign(static_cast<size_t>(n) * n + 1, 0);
  for (const LooseAgreement& x : from) ++start[key(x) + 1];
  for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  to.resize(from.size());
  for (const LooseAgreement& x : from) to[start[key(x)]++] = x;
}

void PassAgreementsFor(const PassAgreements& pass, const std::vector<PairEntry>& t1, int nF,
                       const std::vector<PairEntry>& t2, int nS, const CoreOptions& o,
                       const std::vector<uint8_t>& candidate, std::vector<Agreement>& out) {
  out.clear();
  if (nF <= 0 || nS <= 0) return;
  Scratch& buffers = PerThread<Scratch>();
  std::vector<Agreement>& found = buffers.found;
  found.clear();
  const std::vector<int>& position = *pass.position;
  const uint8_t* flags = candidate.data();
  const int tolerance = o.tolerance;
  const bool coarse = o.coarse;
  // List-1 pair (i, k) against list-2 pair (j, l), with i < k as the list-1
  // table holds it: the pairs of candidates gathered, then tested in blocks.
  const TurnedEntries* turned = pass.turned;
  constexpr size_t kBlock = 4096;
  std::vector<PairEntry>& as = buffers.pairsA;
  std::vector<PairEntry>& bs = buffers.pairsB;
  std::vector<uint32_t>& ids = buffers.pairIds;
  std::vector<uint32_t>& same = buffers.sameIndex;  // hit c of entries a[c] and b[c]
  if (same.size() != kBlock) {
    same.resize(kBlock);
    for (uint32_t c = 0; c < kBlock; ++c) same[c] = c << 16 | c;
  }
  as.resize(kBlock);
  bs.resize(kBlock);
  ids.resize(kBlock);
  size_t count = 0;
  auto test = [&] {
    TestHits(same.data(), count, as.data(), bs.data(), tolerance, coarse, buffers.tests);
    Appender<Agreement> agreements(found);
    agreements.Room(count);
    for (size_t c = 0; c < count; ++c) {
      const uint32_t id = ids[c];
      Record(id >> 24, id >> 16 & 0xFF, id >> 8 & 0xFF, id & 0xFF, buffers.tests.dd[c], buffers.tests.rho[c],
             agreements, (buffers.tests.pass[c] & kExact) != 0);
    }
    agreements.Close();
    count = 0;
  };
  auto add = [&](int i, int k, int j, int l) {
    if (i > k) std::swap(i, k), std::swap(j, l);
    if (!(flags[i * nS + j] & flags[k * nS + l])) return;
    as[count] = turned && pass.turnedFirst ? turned->At(i, k) : t1[i * nF + k];
    bs[count] = turned && !pass.turnedFirst ? turned->At(j, l) : t2[j * nS + l];
    ids[count] = static_cast<uint32_t>(i) << 24 | static_cast<uint32_t>(k) << 16 | static_cast<uint32_t>(j) << 8 |
                 static_cast<uint32_t>(l);
    if (++count == kBlock) test();
  };
  if (pass.turnedFirst) {
    for (const LooseAgreement& x : pass.shared->byTurned[pass.later]) {
      const int i = position[x.u], k = position[x.v];
      if (i >= 0 && k >= 0) add(i, k, x.f, x.g);
    }
  } else {
    for (const LooseAgreement& x : pass.shared->byFixed[pass.later]) {
      const int j = position[x.u], l = position[x.v];
      if (j >= 0 && l >= 0) add(x.f, x.g, j, l);
    }
  }
  test();
  SortByRow(found, nF, buffers.rowStart, out);
}

}  // namespace ridge::match

