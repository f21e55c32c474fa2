// The list-2 grid and the search of agreeing pair entries. A list-1 entry
// meets the list-2 entries of its distance window as bit sets, narrowed to
// those near its two relative directions, so that only the few entries left
// are tested in full. An agreement of (i, k) with (j, l) is the same as that
// of (k, i) with (l, j): each unordered list-1 pair is searched once.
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

#include "match/entry_lanes.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

constexpr int kCell = 12;  // degrees of a direction cell
constexpr int kCells = 360 / kCell;
// The turn of the line directions of the passes after the first, in degrees.
constexpr int kLaterTurn[kLaterPasses] = {90, -90, 180};

// Direction cell of each position 0..359.
constexpr auto kCellOfPosition = [] {
  std::array<uint8_t, 360> cells{};
  for (int v = 0; v < 360; ++v) cells[v] = static_cast<uint8_t>(v / kCell);
  return cells;
}();

int CellOf(int angle) { return kCellOfPosition[AnglePosition(angle)]; }

// Cells on each side of a cell whose angles can lie within the tolerance of one of its own.
int Reach(int tolerance) { return tolerance >= 180 ? kCells : std::max(0, (tolerance + kCell - 1) / kCell); }

// near[c] = the union of exact[c - reach .. c + reach], cells counted round:
// the entries whose angle lies within the tolerance of some angle of cell c.
// exact holds cell c at place c + reach, with room for reach cells before and after.
RIDGEMATCH_VECTOR_CLONES void Near(uint64_t* __restrict exact, int words, int reach, std::vector<uint64_t>& near) {
  const size_t w = static_cast<size_t>(words), all = kCells * w, side = reach * w;
  near.resize(all);
  if (words == 0) return;  // no list-2 entries (fewer than two minutiae)
  if (2 * reach + 1 >= kCells) {
    std::fill(near.begin(), near.end(), ~uint64_t{0});
    return;
  }
  // The last cells again before the first and the first again after the last, so that no window wraps.
  std::copy_n(exact + all, side, exact);
  std::copy_n(exact + side, side, exact + side + all);
  uint64_t* __restrict to = near.data();
  std::copy_n(exact, all, to);
  for (int s = 1; s <= 2 * reach; ++s) {
    const uint64_t* __restrict from = exact + s * w;
    for (size_t x = 0; x < all; ++x) to[x] |= from[x];
  }
}

// Entries (j, l) of list 2 for l of [l0, l1) to their places in distance
// order (next: the next place of each distance key), with their bits in the
// bit sets of their direction cells.
inline void Place(int j, int l0, int l1, int nS, const PairEntry* __restrict t2, const int16_t* __restrict key,
                  const int16_t* __restrict cellFirst, const int16_t* __restrict cellSecond,
                  uint16_t* __restrict next, PairEntry* __restrict entries, uint8_t* __restrict js,
                  uint8_t* __restrict ls, uint64_t* __restrict first, uint64_t* __restrict second) {
  for (int l = l0, p = j * nS + l0; l < l1; ++l, ++p) {
    const int e = next[key[p]]++;
    entries[e] = t2[p];
    js[e] = static_cast<uint8_t>(j);
    ls[e] = static_cast<uint8_t>(l);
    const uint64_t bit = uint64_t{1} << (e & 63);
    first[cellFirst[p] + (e >> 6)] |= bit;
    second[cellSecond[p] + (e >> 6)] |= bit;
  }
}

}  // namespace


namespace {

#if defined(__SSE2__)
// b - a of angles -179..180 folded into -179..180, eight lanes.
__m128i AngleDiff8(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(b, a), turn = _mm_set1_epi16(360);
  const __m128i above = _mm_and_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(180)), turn);
  const __m128i below = _mm_and_si128(_mm_cmplt_epi16(d, _mm_set1_epi16(-179)), turn);
  return _mm_add_epi16(_mm_sub_epi16(d, above), below);
}

__m128i Abs8(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
#endif

// The searches of a batch of rows: their entries (i, k), the distance keys
// bounding their windows and the offsets of their direction cells' bit sets.
struct Queries {
  std::vector<PairEntry> a;
  std::vector<uint16_t> rowPartner;  // i | k << 8 of each
  std::vector<int16_t> lo, hi, first, second;
  std::vector<uint16_t> begin, end;  // the windows as grid entries begin..end - 1
  std::vector<uint32_t> passed;      // the batch's hits that pass their test
  std::vector<uint64_t> bits;        // the words of the batch's windows with common bits
  std::vector<uint32_t> bases;       // and the hit of each one's bit 0
  void Resize(size_t n) {
    a.resize(n + 8);  // room for a padded last block
    for (auto* v : {&lo, &hi, &first, &second}) v->resize(n + 8);
    rowPartner.resize(n + 8);
    begin.resize(n);
    end.resize(n);
  }
};

// Keys and cell offsets of entries from..count-1 of q, one at a time.
void WindowsOneByOne(Queries& q, int from, int count, int words, int slack) {
  for (int c = from; c < count; ++c) {
    const PairEntry& a = q.a[c];
    q.lo[c] = static_cast<int16_t>(DistanceKey(a.d - slack));
    q.hi[c] = static_cast<int16_t>(DistanceKey(a.d + slack) + 1);
    q.first[c] = static_cast<int16_t>(CellOf(a.r1) * words);
    q.second[c] = static_cast<int16_t>(CellOf(a.r2) * words);
  }
}

// Keys of the distances within `slack` of each of the count entries of q
// (lo..hi - 1) and the offsets of their direction cells: eight at a time in
// 16-bit lanes where SSE2 is there, the last block padded with empty entries
// (the entries' relative directions lie in -179..180, as the tables hold them;
// a block with any other goes one by one).
void Windows(Queries& q, int count, int words, int slack = kDistanceSlack - 1) {
  int c = 0;
#if defined(__SSE2__)
  std::fill(q.a.begin() + count, q.a.begin() + (count + 7) / 8 * 8, PairEntry{0, 0, 0, 0});
  count = (count + 7) / 8 * 8;
  const __m128i reach = _mm_set1_epi16(static_cast<int16_t>(slack)), zero = _mm_setzero_si128();
  const __m128i last = _mm_set1_epi16(kLastDistance), one = _mm_set1_epi16(1);
  const __m128i shift = _mm_set1_epi16(179), turn = _mm_set1_epi16(359);
  const __m128i twelfth = _mm_set1_epi16(5462);  // v * 5462 >> 16 = v / 12 for v of 0..359
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(words));
  static_assert(kCell == 12);
  for (; c + 8 <= count; c += 8) {
    __m128i d, t, r1, r2;
    Fields8(q.a.data() + c, d, t, r1, r2);
    const __m128i p1 = _mm_add_epi16(r1, shift), p2 = _mm_add_epi16(r2, shift);
    const __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(p1, zero), _mm_cmpgt_epi16(p1, turn)),
                                         _mm_or_si128(_mm_cmplt_epi16(p2, zero), _mm_cmpgt_epi16(p2, turn)));
    if (_mm_movemask_epi8(outside)) {
      WindowsOneByOne(q, c, c + 8, words, slack);
      continue;
    }
    const __m128i lo = _mm_min_epi16(_mm_max_epi16(_mm_subs_epi16(d, reach), zero), last);
    const __m128i hi = _mm_add_epi16(_mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(d, reach), zero), last), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q.lo.data() + c), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q.hi.data() + c), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q.first.data() + c), _mm_mullo_epi16(_mm_mulhi_epu16(p1, twelfth), w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q.second.data() + c), _mm_mullo_epi16(_mm_mulhi_epu16(p2, twelfth), w));
  }
#endif
  WindowsOneByOne(q, c, count, words, slack);
}

// The distance keys of entries e[from..count - 1] and the offsets (cell *
// words) of their direction cells' bit sets, one at a time.
void KeysOneByOne(const PairEntry* e, int from, int count, int words, int16_t* key, int16_t* first,
                  int16_t* second) {
  for (int p = from; p < count; ++p) {
    key[p] = static_cast<int16_t>(DistanceKey(e[p].d));
    first[p] = static_cast<int16_t>(CellOf(e[p].r1) * words);
    second[p] = static_cast<int16_t>(CellOf(e[p].r2) * words);
  }
}

#if defined(__SSE2__)
// KeysOneByOne of eight entries in 16-bit lanes (relative directions -179..180,
// as the tables hold them; false, with nothing stored, where one lies outside).
inline bool Keys8(const PairEntry* e, int words, int16_t* key, int16_t* first, int16_t* second) {
  static_assert(kCell == 12);
  const __m128i zero = _mm_setzero_si128(), shift = _mm_set1_epi16(179), turn = _mm_set1_epi16(359);
  __m128i d, t, r1, r2;
  Fields8(e, d, t, r1, r2);
  const __m128i p1 = _mm_add_epi16(r1, shift), p2 = _mm_add_epi16(r2, shift);
  const __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(p1, zero), _mm_cmpgt_epi16(p1, turn)),
                                       _mm_or_si128(_mm_cmplt_epi16(p2, zero), _mm_cmpgt_epi16(p2, turn)));
  if (_mm_movemask_epi8(outside)) return false;
  const __m128i twelfth = _mm_set1_epi16(5462);  // v * 5462 >> 16 = v / 12 for v of 0..359
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(words));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key),
                   _mm_min_epi16(_mm_max_epi16(d, zero), _mm_set1_epi16(kLastDistance)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm_mullo_epi16(_mm_mulhi_epu16(p1, twelfth), w));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), _mm_mullo_epi16(_mm_mulhi_epu16(p2, twelfth), w));
  return true;
}
#endif

// KeysOneByOne of e[0..count - 1]: eight at a time where SSE2 is there, unless plain.
void Keys(const PairEntry* e, int count, int words, int16_t* key, int16_t* first, int16_t* second, Path path) {
  int p = 0;
#if defined(__SSE2__)
  for (; path != Path::kPlain && p + 8 <= count; p += 8)
    if (!Keys8(e + p, words, key + p, first + p, second + p))
      KeysOneByOne(e, p, p + 8, words, key, first, second);
#endif
  KeysOneByOne(e, p, count, words, key, first, second);
}

}  // namespace

// Counting sort of the list-2 entries by distance, then their buckets (kFast,
// many entries) or bit sets.
void BuildGrid(const std::vector<PairEntry>& t2, int nS, int tolerance, SupportGrid& g, Path path) {
  if ((path == Path::kFast || path == Path::kAvx2) && nS * (nS - 1) >= kBucketEntries)
    return BuildBucketGrid(t2, nS, tolerance, g);
  g.tolerance = tolerance;
  g.n = nS;
  g.cells = 0;
  g.bucketFrom.clear();
  g.bucketed.clear();
  g.from.assign(kLastDistance + 2, 0);
  struct Scratch {
    std::vector<uint16_t> next;
    std::vector<uint64_t> first, second;
    std::vector<int16_t> key, cellFirst, cellSecond;  // of each entry (cells as bit-set offsets)
  };
  Scratch& x = PerThread<Scratch>();
  const int count = nS * (nS - 1);  // no entry (j, j)
  const int words = g.words = (count + 63) / 64;
  for (auto* v : {&x.key, &x.cellFirst, &x.cellSecond}) v->resize(static_cast<size_t>(nS) * nS);
  Keys(t2.data(), nS * nS, words, x.key.data(), x.cellFirst.data(), x.cellSecond.data(), path);
  const int16_t* key = x.key.data();
  const int16_t* cellFirst = x.cellFirst.data();
  const int16_t* cellSecond = x.cellSecond.data();
  for (int p = 0; p < nS * nS; ++p) ++g.from[key[p]];
  for (int j = 0; j < nS; ++j) --g.from[key[j * nS + j]];
  // from[d] = entries of distance below d.
  int sum = 0;
  for (int d = 0; d <= kLastDistance + 1; ++d) {
    const int here = g.from[d];
    g.from[d] = static_cast<uint16_t>(sum);
    sum += here;
  }
  g.entries.resize(count);
  g.js.resize(count);
  g.ls.resize(count);
  // Bit sets with room for the cells that Near repeats before and after.
  const int reach = Reach(tolerance), pad = 2 * reach + 1 >= kCells ? 0 : reach;
  x.first.assign(static_cast<size_t>(kCells + 2 * pad) * words, 0);
  x.second.assign(static_cast<size_t>(kCells + 2 * pad) * words, 0);
  x.next.assign(g.from.begin(), g.from.end());
  uint64_t* first = x.first.data() + pad * words;
  uint64_t* second = x.second.data() + pad * words;
  for (int j = 0; j < nS; ++j) {
    Place(j, 0, j, nS, t2.data(), key, cellFirst, cellSecond, x.next.data(), g.entries.data(), g.js.data(),
          g.ls.data(), first, second);
    Place(j, j + 1, nS, nS, t2.data(), key, cellFirst, cellSecond, x.next.data(), g.entries.data(), g.js.data(),
          g.ls.data(), first, second);
  }
  Near(x.first.data(), words, reach, g.nearFirst);
  Near(x.second.data(), words, reach, g.nearSecond);
}

namespace {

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

// The hits c.. of TestHits sixteen at a time, their entries gathered four at
// a time; returns where it stopped. The lanes of the last block beyond h are
// not loaded: they test entries a[0] and b[0] (there are some where there are
// hits) and are not read.
RIDGEMATCH_AVX2 size_t TestHits16(const uint32_t* hits, size_t h, const PairEntry* a, const PairEntry* b,
                                  const HitLimits& limits, HitTests& out) {
  const __m256i tol = _mm256_set1_epi16(limits.tolerance), reach = _mm256_set1_epi16(limits.reach);
  const __m256i between = _mm256_set1_epi16(limits.between);
  const __m256i looseBetween = _mm256_set1_epi16(limits.looseBetween);
  const __m256i slack = _mm256_set1_epi16(kDistanceSlack), candidate = _mm256_set1_epi16(kCandidateAngle);
  const __m256i apart = _mm256_set1_epi16(kCandidateAngle - 1);
  const __m256i exactBit = _mm256_set1_epi16(kExact), looseBit = _mm256_set1_epi16(kLoose);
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
    const __m256i s1 = AngleDiff16(b1, a1), s2 = AngleDiff16(b2, a2);
    const __m256i e1 = _mm256_abs_epi16(s1), e2 = _mm256_abs_epi16(s2);
    const __m256i e12 = _mm256_abs_epi16(_mm256_sub_epi16(s1, s2));
    const __m256i r = AngleDiff16(at, bt), ar = _mm256_abs_epi16(r);
    // |a.d - b.d| without overflow: both saturated differences.
    const __m256i dd = _mm256_max_epi16(_mm256_subs_epi16(ad, bd), _mm256_subs_epi16(bd, ad));
    const __m256i near = _mm256_cmpgt_epi16(slack, dd);
    const __m256i exact = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(e1, tol), _mm256_cmpgt_epi16(e2, tol)),
                        _mm256_or_si256(_mm256_cmpgt_epi16(e12, between), _mm256_cmpgt_epi16(ar, candidate))),
        near);
    const __m256i loose = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(e1, reach), _mm256_cmpgt_epi16(e2, reach)),
                        _mm256_or_si256(_mm256_cmpgt_epi16(e12, looseBetween), _mm256_cmpgt_epi16(apart, ar))),
        near);
    const __m256i pass = _mm256_or_si256(_mm256_and_si256(exact, exactBit), _mm256_and_si256(loose, looseBit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.pass.data() + c),
                     _mm_packus_epi16(_mm256_castsi256_si128(pass), _mm256_extracti128_si256(pass, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.rho.data() + c), r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.dd.data() + c), dd);
  }
  return c;
}

// GCC takes the undefined sources of the AVX-512 intrinsics for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// b - a of angles -179..180 folded into -179..180, 32 lanes.
RIDGEMATCH_AVX512 inline __m512i AngleDiff32(__m512i a, __m512i b) {
  const __m512i d = _mm512_sub_epi16(b, a), turn = _mm512_set1_epi16(360);
  const __mmask32 above = _mm512_cmpgt_epi16_mask(d, _mm512_set1_epi16(180));
  const __mmask32 below = _mm512_cmplt_epi16_mask(d, _mm512_set1_epi16(-179));
  return _mm512_mask_add_epi16(_mm512_mask_sub_epi16(d, above, d, turn), below, d, turn);
}

// Two fields of sixteen entries (f and f + 1 of each) from two registers of eight.
RIDGEMATCH_AVX512 inline __m512i TwoFields16(__m512i e0, __m512i e1, int f) {
  const __m512i step = _mm512_set_epi16(63, 59, 55, 51, 47, 43, 39, 35, 31, 27, 23, 19, 15, 11, 7, 3,  //
                                        62, 58, 54, 50, 46, 42, 38, 34, 30, 26, 22, 18, 14, 10, 6, 2);
  // step holds 4j + 2 and 4j + 3: fields 2 and 3; f = 0 takes 4j and 4j + 1.
  return _mm512_permutex2var_epi16(e0, _mm512_sub_epi16(step, _mm512_set1_epi16(static_cast<int16_t>(2 - f))), e1);
}

// Entries a[q] and b[e] of sixteen hits q << 16 | e (lanes of `valid`; the
// others read a[0] and b[0]) as two registers of eight each.
RIDGEMATCH_AVX512 inline void Gather16(const uint32_t* hits, __mmask16 valid, const long long* as, const long long* bs,
                                       __m512i& a0, __m512i& a1, __m512i& b0, __m512i& b1) {
  const __m512i id = _mm512_maskz_loadu_epi32(valid, hits);
  const __m512i q = _mm512_srli_epi32(id, 16), e = _mm512_and_si512(id, _mm512_set1_epi32(0xFFFF));
  a0 = _mm512_i32gather_epi64(_mm512_castsi512_si256(q), as, 8);
  a1 = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(q, 1), as, 8);
  b0 = _mm512_i32gather_epi64(_mm512_castsi512_si256(e), bs, 8);
  b1 = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(e, 1), bs, 8);
}

// The four fields of 32 entries, one register each, from four registers of eight.
RIDGEMATCH_AVX512 inline void Fields32(__m512i e0, __m512i e1, __m512i e2, __m512i e3, __m512i& d, __m512i& t,
                                       __m512i& r1, __m512i& r2) {
  const __m512i dt01 = TwoFields16(e0, e1, 0), dt23 = TwoFields16(e2, e3, 0);
  const __m512i rr01 = TwoFields16(e0, e1, 2), rr23 = TwoFields16(e2, e3, 2);
  d = _mm512_shuffle_i64x2(dt01, dt23, _MM_SHUFFLE(1, 0, 1, 0));
  t = _mm512_shuffle_i64x2(dt01, dt23, _MM_SHUFFLE(3, 2, 3, 2));
  r1 = _mm512_shuffle_i64x2(rr01, rr23, _MM_SHUFFLE(1, 0, 1, 0));
  r2 = _mm512_shuffle_i64x2(rr01, rr23, _MM_SHUFFLE(3, 2, 3, 2));
}

// TestHits16 32 hits at a time, the entries gathered eight at a time into
// registers; the last block's lanes beyond h test a[0] and b[0] and are not
// stored. Returns h.
RIDGEMATCH_AVX512 size_t TestHits32(const uint32_t* hits, size_t h, const PairEntry* a, const PairEntry* b,
                                    const HitLimits& limits, HitTests& out) {
  const __m512i tol = _mm512_set1_epi16(limits.tolerance), reach = _mm512_set1_epi16(limits.reach);
  const __m512i between = _mm512_set1_epi16(limits.between);
  const __m512i looseBetween = _mm512_set1_epi16(limits.looseBetween);
  const __m512i slack = _mm512_set1_epi16(kDistanceSlack), candidate = _mm512_set1_epi16(kCandidateAngle);
  const __m512i apart = _mm512_set1_epi16(kCandidateAngle - 1);
  const long long* as = reinterpret_cast<const long long*>(a);
  const long long* bs = reinterpret_cast<const long long*>(b);
  for (size_t c = 0; c < h; c += 32) {
    const size_t left = h - c;
    const __mmask32 valid = left >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << left) - 1);
    __m512i a0, a1, a2, a3, b0, b1, b2, b3;
    Gather16(hits + c, static_cast<__mmask16>(valid), as, bs, a0, a1, b0, b1);
    Gather16(hits + c + 16, static_cast<__mmask16>(valid >> 16), as, bs, a2, a3, b2, b3);
    __m512i ad, at, a1s, a2s, bd, bt, b1s, b2s;
    Fields32(a0, a1, a2, a3, ad, at, a1s, a2s);
    Fields32(b0, b1, b2, b3, bd, bt, b1s, b2s);
    const __m512i s1 = AngleDiff32(b1s, a1s), s2 = AngleDiff32(b2s, a2s);
    const __m512i e1 = _mm512_abs_epi16(s1), e2 = _mm512_abs_epi16(s2);
    const __m512i e12 = _mm512_abs_epi16(_mm512_sub_epi16(s1, s2));
    const __m512i r = AngleDiff32(at, bt), ar = _mm512_abs_epi16(r);
    // |a.d - b.d| without overflow: both saturated differences.
    const __m512i dd = _mm512_max_epi16(_mm512_subs_epi16(ad, bd), _mm512_subs_epi16(bd, ad));
    const __mmask32 near = _mm512_cmplt_epi16_mask(dd, slack);
    const __mmask32 exact = near & ~(_mm512_cmpgt_epi16_mask(e1, tol) | _mm512_cmpgt_epi16_mask(e2, tol) |
                                     _mm512_cmpgt_epi16_mask(e12, between) | _mm512_cmpgt_epi16_mask(ar, candidate));
    const __mmask32 loose = near & ~(_mm512_cmpgt_epi16_mask(e1, reach) | _mm512_cmpgt_epi16_mask(e2, reach) |
                                     _mm512_cmpgt_epi16_mask(e12, looseBetween) | _mm512_cmplt_epi16_mask(ar, apart));
    const __m256i pass = _mm256_or_si256(_mm256_maskz_mov_epi8(exact, _mm256_set1_epi8(kExact)),
                                         _mm256_maskz_mov_epi8(loose, _mm256_set1_epi8(kLoose)));
    _mm256_mask_storeu_epi8(out.pass.data() + c, valid, pass);
    _mm512_mask_storeu_epi16(out.rho.data() + c, valid, r);
    _mm512_mask_storeu_epi16(out.dd.data() + c, valid, dd);
  }
  return h;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

// TestHit of every hit (q << 16 | e: entries a[q] and b[e]); eight at a time
// in 16-bit lanes where SSE2 is there, sixteen where AVX2 is, 32 where
// AVX-512 is (the tables' directions lie in -179..180).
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
  if (TakesAvx512(path))
    c = TestHits32(hits, h, a, b, limits, out);
  else if (TakesAvx2(path))
    c = TestHits16(hits, h, a, b, limits, out);
  if (path != Path::kPlain) {
    const __m128i tol = _mm_set1_epi16(limits.tolerance), reach = _mm_set1_epi16(limits.reach);
    const __m128i between = _mm_set1_epi16(limits.between);
    const __m128i looseBetween = _mm_set1_epi16(limits.looseBetween);
    const __m128i slack = _mm_set1_epi16(kDistanceSlack), candidate = _mm_set1_epi16(kCandidateAngle);
    const __m128i apart = _mm_set1_epi16(kCandidateAngle - 1);
    const __m128i exactBit = _mm_set1_epi16(kExact), looseBit = _mm_set1_epi16(kLoose);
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
      const __m128i s1 = AngleDiff8(b1, a1), s2 = AngleDiff8(b2, a2);
      const __m128i e1 = Abs8(s1), e2 = Abs8(s2), e12 = Abs8(_mm_sub_epi16(s1, s2));
      const __m128i r = AngleDiff8(at, bt), ar = Abs8(r);
      // |a.d - b.d| without overflow: both saturated differences.
      const __m128i dd = _mm_max_epi16(_mm_subs_epi16(ad, bd), _mm_subs_epi16(bd, ad));
      const __m128i near = _mm_cmplt_epi16(dd, slack);
      const __m128i exact = _mm_andnot_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(e1, tol), _mm_cmpgt_epi16(e2, tol)),
                       _mm_or_si128(_mm_cmpgt_epi16(e12, between), _mm_cmpgt_epi16(ar, candidate))),
          near);
      const __m128i loose = _mm_andnot_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(e1, reach), _mm_cmpgt_epi16(e2, reach)),
                       _mm_or_si128(_mm_cmpgt_epi16(e12, looseBetween), _mm_cmplt_epi16(ar, apart))),
          near);
      const __m128i pass = _mm_or_si128(_mm_and_si128(exact, exactBit), _mm_and_si128(loose, looseBit));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.pass.data() + c), _mm_packus_epi16(pass, pass));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.rho.data() + c), r);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.dd.data() + c), dd);
    }
  }
#endif
  for (; c < h; ++c) TestHit(a[hits[c] >> 16], b[hits[c] & 0xFFFF], tolerance, coarse, out.pass[c], out.rho[c], out.dd[c]);
}

namespace {

// The hits of one window, one at a time: the plain form of GatherWindow.
uint32_t* GatherWindowPlain(const uint64_t* n1, const uint64_t* n2, int lo, int hi, uint32_t tag, uint32_t* out) {
  const int w1 = (hi - 1) >> 6;
  int x = lo >> 6;
  uint64_t m = n1[x] & n2[x] & (~uint64_t{0} << (lo & 63));
  for (;;) {
    if (x == w1) m &= ~uint64_t{0} >> (63 - ((hi - 1) & 63));
    for (; m; m &= m - 1) *out++ = tag | static_cast<uint32_t>(x * 64 + __builtin_ctzll(m));
    if (++x > w1) break;
    m = n1[x] & n2[x];
  }
  return out;
}

// The words of the bit sets that window lo..hi-1 spans (0 or less where empty).
inline int Span(int lo, int hi) { return ((hi - 1) >> 6) - (lo >> 6) + 1; }

// A window's place in the bit sets, as CollectWord reads it.
struct Window {
  const uint64_t *n1, *n2;  // from the window's first word
  int64_t last;             // its last word, counted from the first
  uint64_t head, tail;      // its bits of its first and last word
  uint32_t base;            // the hit of the first word's bit 0
  Window(const uint64_t* n1, const uint64_t* n2, int lo, int hi, uint32_t tag)
      : n1(n1 + (lo >> 6)), n2(n2 + (lo >> 6)), last(((hi - 1) >> 6) - (lo >> 6)), head(~uint64_t{0} << (lo & 63)),
        tail(~uint64_t{0} >> (63 - ((hi - 1) & 63))), base(tag | static_cast<uint32_t>(lo >> 6) << 6) {}
};
// The words of a window with common bits and the hit of each one's bit 0,
// gathered for DecodeWords.
struct WordList {
  uint64_t* bits;
  uint32_t* bases;
  size_t n = 0;
};
inline void CollectWord(const Window& w, int s, WordList& to) {
  // Words past the window read its last, then count as empty: all of word s
  // before the last, the tail at the last, nothing after (masks from signs).
  const int64_t after = w.last - s;
  const uint64_t before = static_cast<uint64_t>(-after >> 63), past = static_cast<uint64_t>(after >> 63);
  const int64_t at = std::min<int64_t>(s, w.last);
  uint64_t m = w.n1[at] & w.n2[at] & (w.tail | before) & ~past;
  if (s == 0) m &= w.head;  // s is known when compiled, but in the loop over a span
  // Written whether empty or not, kept only where not.
  to.bits[to.n] = m;
  to.bases[to.n] = w.base + (static_cast<uint32_t>(s) << 6);
  to.n += m != 0;
}
template <size_t... S>
inline void CollectWords(const Window& w, std::index_sequence<S...>, WordList& to) {
  (CollectWord(w, static_cast<int>(S), to), ...);
}

// Spans up to this many words are read without a loop.
constexpr int kUnrolledSpan = 8;

// The words of a window with common bits, reading `span` words (kSpan where
// not 0), then any more of the window: the same span for most windows of a
// row, so that the branches taken depend on the row alone but for the windows
// longer. Writes one word's room past those it keeps.
template <int kSpan>
inline void CollectWindow(const uint64_t* n1, const uint64_t* n2, int lo, int hi, int span, uint32_t tag,
                          WordList& to) {
  const Window w(n1, n2, lo, hi, tag);
  if constexpr (kSpan > 0) {
    span = kSpan;
    CollectWords(w, std::make_index_sequence<kSpan>(), to);
  } else {
    for (int s = 0; s < span; ++s) CollectWord(w, s, to);
  }
  for (int s = span; s <= w.last; ++s) [[unlikely]] CollectWord(w, s, to);
}

// The hits of the collected words (each with a bit): the first bit of each
// and the second written whether there or not, each counted only where there,
// and a branch only for words of more than two bits. Writes one hit's room
// past the end it returns.
inline uint32_t* DecodeWords(const WordList& words, uint32_t* out) {
  for (size_t k = 0; k < words.n; ++k) {
    uint64_t m = words.bits[k];
    const uint32_t base = words.bases[k];
    *out++ = base + static_cast<uint32_t>(__builtin_ctzll(m));
    m &= m - 1;
    // The lowest bit with the top one set too: the same where m has bits, and
    // a value (written but not counted) without a branch where it has none.
    *out = base + static_cast<uint32_t>(__builtin_ctzll(m | uint64_t{1} << 63));
    out += m != 0;
    m &= m - 1;
    for (; m; m &= m - 1) [[unlikely]] *out++ = base + static_cast<uint32_t>(__builtin_ctzll(m));
  }
  return out;
}

// f(std::integral_constant<int, span>) for spans up to kUnrolledSpan, else f of 0.
template <class F>
decltype(auto) WithSpan(int span, F f) {
  switch (span) {
    case 1: return f(std::integral_constant<int, 1>());
    case 2: return f(std::integral_constant<int, 2>());
    case 3: return f(std::integral_constant<int, 3>());
    case 4: return f(std::integral_constant<int, 4>());
    case 5: return f(std::integral_constant<int, 5>());
    case 6: return f(std::integral_constant<int, 6>());
    case 7: return f(std::integral_constant<int, 7>());
    case 8: return f(std::integral_constant<int, 8>());
    default: return f(std::integral_constant<int, 0>());
  }
}
static_assert(kUnrolledSpan == 8);

}  // namespace

uint32_t* GatherWindow(const uint64_t* n1, const uint64_t* n2, int lo, int hi, int span, uint32_t tag, uint32_t* out,
                       Path path) {
  if (path == Path::kPlain) return GatherWindowPlain(n1, n2, lo, hi, tag, out);
  // One window alone (SearchGrid collects a row's windows into buffers of its own).
  const size_t room = static_cast<size_t>(std::max(span, Span(lo, hi))) + 1;
  std::vector<uint64_t> bits(room);
  std::vector<uint32_t> bases(room);
  WordList words{bits.data(), bases.data()};
  WithSpan(span, [&](auto unrolled) {
    CollectWindow<decltype(unrolled)::value>(n1, n2, lo, hi, span, tag, words);
  });
  return DecodeWords(words, out);
}

namespace {

// Room the fast gathering writes past the hits of a batch.
constexpr size_t kGatherSlack = 1;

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

// The places c of the nonzero pass[c] of c < h, in increasing c, into passed
// (with room for seven more); returns their count.
size_t PassingOneByOne(const uint8_t* pass, size_t from, size_t h, uint32_t* passed, size_t kept) {
  for (size_t c = from; c < h; ++c) {
    passed[kept] = static_cast<uint32_t>(c);
    kept += pass[c] != 0;
  }
  return kept;
}
#if defined(__SSE2__)
// The set bits of each byte value as lane numbers (a byte each), and their count.
constexpr auto kLanesOf = [] {
  std::array<uint64_t, 256> lanes{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned b = 0, k = 0; b < 8; ++b)
      if (m >> b & 1) lanes[m] |= uint64_t{b} << (8 * k++);
  return lanes;
}();
constexpr auto kCountOf = [] {
  std::array<uint8_t, 256> count{};
  for (unsigned m = 0; m < 256; ++m) count[m] = static_cast<uint8_t>(std::popcount(m));
  return count;
}();
// PassingOneByOne eight at a time: each block's places written whether
// passing or not, its passing ones first.
RIDGEMATCH_AVX2 size_t Passing8(const uint8_t* pass, size_t h, uint32_t* passed) {
  size_t kept = 0, c = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; c + 8 <= h; c += 8) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pass + c));
    const unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFu;
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kLanesOf[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(passed + kept),
                        _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(c))));
    kept += kCountOf[m];
  }
  return PassingOneByOne(pass, c, h, passed, kept);
}
#endif
#if defined(__SSE2__)
// PassingOneByOne sixteen at a time, the passing places compressed into the
// low lanes and only those written.
RIDGEMATCH_AVX512 size_t Passing16(const uint8_t* pass, size_t h, uint32_t* passed) {
  size_t kept = 0;
  const __m512i laneIndex = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  for (size_t c = 0; c < h; c += 16) {
    const __mmask16 valid = h - c >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (h - c)) - 1);
    const __m128i v = _mm_maskz_loadu_epi8(valid, pass + c);
    const __mmask16 m = _mm_test_epi8_mask(v, v);
    const __m512i places = _mm512_add_epi32(laneIndex, _mm512_set1_epi32(static_cast<int>(c)));
    const int count = std::popcount(static_cast<unsigned>(m));
    _mm512_mask_storeu_epi32(passed + kept, static_cast<__mmask16>((1u << count) - 1),
                             _mm512_maskz_compress_epi32(m, places));
    kept += count;
  }
  return kept;
}
#endif
size_t Passing(const uint8_t* pass, size_t h, uint32_t* passed, Path path) {
#if defined(__SSE2__)
  if (TakesAvx512(path)) return Passing16(pass, h, passed);
  if (TakesAvx2(path)) return Passing8(pass, h, passed);
#endif
  return PassingOneByOne(pass, 0, h, passed, 0);
}

// Tests a batch's h hits and visits those that pass: the passing hits
// first, then visitMany(hits, passed, kept, queries, tests) for the first
// of them (returning how many it took; kFast only) and a visit for each of
// the rest.
template <class Room, class Visit, class VisitMany>
void TestAndVisit(const SupportGrid& grid, const std::vector<uint32_t>& hits, size_t h, int tolerance, bool coarse,
                  Path path, Queries& queries, HitTests& tests, Room makeRoom, Visit visit, VisitMany visitMany) {
  TestHits(hits.data(), h, queries.a.data(), grid.entries.data(), tolerance, coarse, tests, path);
  if (queries.passed.size() < h + 8) queries.passed.resize(2 * h + 8);
  uint32_t* const passed = queries.passed.data();
  const size_t kept = Passing(tests.pass.data(), h, passed, path);
  makeRoom(kept);
  size_t t = TakesAvx2(path) ? visitMany(hits.data(), passed, kept, queries, tests) : 0;
  for (; t < kept; ++t) {
    const size_t c = passed[t];
    const int q = static_cast<int>(hits[c] >> 16), e = static_cast<int>(hits[c] & 0xFFFF);
    const int rowPartner = queries.rowPartner[q];
    visit(rowPartner & 0xFF, rowPartner >> 8, grid.js[e], grid.ls[e], tests.pass[c], tests.dd[c], tests.rho[c]);
  }
}

// SearchGrid through the grid's buckets: a query's visits in bucket order
// (see FindAgreements).
template <class Room, class Visit, class VisitMany>
void SearchBuckets(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, const std::vector<int>& rows,
                   int tolerance, bool coarse, Path path, Queries& queries, std::vector<uint32_t>& hits,
                   HitTests& tests, Room makeRoom, Visit visit, VisitMany visitMany) {
  const int n = static_cast<int>(rows.size());
  queries.Resize(kBatch);
  for (int p = 0; p < n;) {
    const int count = FillBatch(t1, nF, rows, p, queries);
    const size_t h = BucketHits(grid, queries.a.data(), count, hits, path);
    TestAndVisit(grid, hits, h, tolerance, coarse, path, queries, tests, makeRoom, visit, visitMany);
  }
}

// For every pair i < k of `rows` (increasing), finds the grid entries within
// the distance window and the direction cells of entry a = t1[i * nF + k]
// (per batch of rows: gathered as hits, query q << 16 | grid entry e, then
// tested together, so that the loops over a batch's queries, words and hits
// end once per batch rather than once per row), and calls visit(i, k, j, l,
// pass, dd, rho) for each that agrees exactly or loosely (TestHit) with entry
// (j, l), in pair order (a pair's entries in grid order, or bucket order
// where the grid has buckets), after makeRoom(n) for the n visits of the
// batch; kFast may visit a batch's first visits at once (visitMany, see
// TestAndVisit). kPlain: SearchWindows.
template <class Room, class Visit, class VisitMany>
void SearchGrid(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, const std::vector<int>& rows,
                int tolerance, bool coarse, Path path, Queries& queries, std::vector<uint32_t>& hits,
                HitTests& tests, Room makeRoom, Visit visit, VisitMany visitMany) {
  if (path == Path::kPlain) return SearchWindows(t1, nF, grid, rows, tolerance, coarse, makeRoom, visit);
  if (grid.cells > 0)
    return SearchBuckets(t1, nF, grid, rows, tolerance, coarse, path, queries, hits, tests, makeRoom, visit,
                         visitMany);
  const int words = grid.words;
  const uint16_t* from = grid.from.data();
  const uint64_t* nearFirst = grid.nearFirst.data();
  const uint64_t* nearSecond = grid.nearSecond.data();
  const int n = static_cast<int>(rows.size());
  queries.Resize(kBatch);
  for (int p = 0; p < n;) {
    const int count = FillBatch(t1, nF, rows, p, queries);
    Windows(queries, count, words);
    const int16_t *keyLo = queries.lo.data(), *keyHi = queries.hi.data();
    const int16_t *cellFirst = queries.first.data(), *cellSecond = queries.second.data();
    uint16_t *begin = queries.begin.data(), *end = queries.end.data();
    // The windows by the words they span (0 for none), the last count all
    // longer; the batch reads the fewest words that leave at most an eighth
    // of its windows longer.
    int spans[kUnrolledSpan + 2] = {};
    size_t spanned = 0, inside = 0;
    for (int q = 0; q < count; ++q) {
      begin[q] = from[keyLo[q]];
      end[q] = from[keyHi[q]];
      const int own = std::max(Span(begin[q], end[q]), 0);
      ++spans[std::min(own, kUnrolledSpan + 1)];
      spanned += static_cast<size_t>(own);
      inside += static_cast<size_t>(end[q] - begin[q]);
    }
    int span = 0;
    for (int longer = count - spans[0]; span <= kUnrolledSpan && 8 * longer > count;) longer -= spans[++span];
    // Room for every entry of every window.
    const size_t room = inside + kGatherSlack;
    if (hits.size() < room) hits.resize(room);
    uint32_t* const start = hits.data();
    // The words with common bits, then their hits.
    const size_t wordRoom = spanned + static_cast<size_t>(count) * span + 1;
    if (queries.bits.size() < wordRoom) {
      queries.bits.resize(2 * wordRoom);
      queries.bases.resize(2 * wordRoom);
    }
    WordList collected{queries.bits.data(), queries.bases.data()};
    WithSpan(span, [&](auto unrolled) {
      for (int q = 0; q < count; ++q) {
        const int lo = begin[q], hi = end[q];
        if (lo >= hi) continue;
        CollectWindow<decltype(unrolled)::value>(nearFirst + cellFirst[q], nearSecond + cellSecond[q], lo, hi, span,
                                                 static_cast<uint32_t>(q) << 16, collected);
      }
    });
    const size_t h = static_cast<size_t>(DecodeWords(collected, start) - start);
    TestAndVisit(grid, hits, h, tolerance, coarse, path, queries, tests, makeRoom, visit, visitMany);
  }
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
// past the count and is counted only where kept. The values gather in `room`,
// a buffer kept from call to call that only grows (so that the room made is
// not cleared each time); Room(n) makes room for n values more; Close copies
// them to the vector.
template <class T>
class Appender {
 public:
  Appender(std::vector<T>& to, std::vector<T>& room) : to_(to), room_(room), count_(to.size()) {
    if (room_.size() < count_) room_.resize(count_);
    std::copy(to.begin(), to.end(), room_.begin());
    data_ = room_.data();
    size_ = room_.size();
  }
  void Room(size_t n) {
    if (size_ - count_ >= n) return;
    room_.resize(std::max(2 * count_, count_ + n));
    data_ = room_.data();
    size_ = room_.size();
  }
  void Put(const T& value, bool keep) {
    data_[count_] = value;
    count_ += keep;
  }
  void Close() { to_.assign(data_, data_ + count_); }
  // Where the next values go (within the room made), and how many of them to keep.
  T* End() { return data_ + count_; }
  void Advance(size_t n) { count_ += n; }

 private:
  std::vector<T>& to_;
  std::vector<T>& room_;
  T* data_ = nullptr;
  size_t count_ = 0, size_ = 0;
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

#if defined(__SSE2__)
static_assert(sizeof(LooseAgreement) == 4 && offsetof(LooseAgreement, g) == 3);

// For each 8-bit mask, the lanes set in it in increasing order (a byte each),
// for packing the kept lanes of eight to the front.
constexpr auto kPackOrder = [] {
  std::array<uint64_t, 256> order{};
  for (int mask = 0; mask < 256; ++mask)
    for (int lane = 0, to = 0; lane < 8; ++lane)
      if (mask >> lane & 1) order[mask] |= static_cast<uint64_t>(lane) << (8 * to++);
  return order;
}();

// The candidate flags at places `at` (0..size-1, size >= 4) of eight lanes:
// 32-bit words gathered no further than the last flag, shifted to the place.
RIDGEMATCH_AVX2 inline __m256i Flags8(const uint8_t* flags, int size, __m256i at) {
  const __m256i from = _mm256_min_epi32(at, _mm256_set1_epi32(size - 4));
  const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(flags), from, 1);
  return _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_slli_epi32(_mm256_sub_epi32(at, from), 3)),
                          _mm256_set1_epi32(0xFF));
}

// The agreements of shared[c..] eight at a time as the scalar gathering of
// PassAgreementsFor writes them (ids packed to ids + kept), up to `limit`
// kept; returns where it stopped and adds to kept.
template <bool kTurnedFirst>
RIDGEMATCH_AVX2 size_t GatherAgreements8(const LooseAgreement* shared, size_t c, size_t count, const int* where,
                                         const uint8_t* flags, int nF, int nS, uint32_t* ids, size_t& kept,
                                         size_t limit) {
  const __m256i byte = _mm256_set1_epi32(0xFF), stride = _mm256_set1_epi32(nS);
  const int size = nF * nS;
  for (; c + 8 <= count && kept + 8 <= limit; c += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shared + c));
    const __m256i u = _mm256_and_si256(x, byte), v = _mm256_and_si256(_mm256_srli_epi32(x, 8), byte);
    const __m256i f = _mm256_and_si256(_mm256_srli_epi32(x, 16), byte), g = _mm256_srli_epi32(x, 24);
    const __m256i p = _mm256_i32gather_epi32(where, u, 4), q = _mm256_i32gather_epi32(where, v, 4);
    const __m256i present = _mm256_cmpgt_epi32(_mm256_or_si256(p, q), _mm256_set1_epi32(-1));
    const __m256i pp = _mm256_and_si256(p, present), qq = _mm256_and_si256(q, present);
    const __m256i swap = kTurnedFirst ? _mm256_cmpgt_epi32(pp, qq) : _mm256_cmpgt_epi32(f, g);
    const __m256i u1 = _mm256_blendv_epi8(pp, qq, swap), w1 = _mm256_blendv_epi8(qq, pp, swap);
    const __m256i f1 = _mm256_blendv_epi8(f, g, swap), g1 = _mm256_blendv_epi8(g, f, swap);
    const __m256i i = kTurnedFirst ? u1 : f1, k = kTurnedFirst ? w1 : g1;
    const __m256i j = kTurnedFirst ? f1 : u1, l = kTurnedFirst ? g1 : w1;
    const __m256i first = Flags8(flags, size, _mm256_add_epi32(_mm256_mullo_epi32(i, stride), j));
    const __m256i second = Flags8(flags, size, _mm256_add_epi32(_mm256_mullo_epi32(k, stride), l));
    const __m256i keep =
        _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(first, second), _mm256_setzero_si256()), present);
    const __m256i id = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(i, 24), _mm256_slli_epi32(k, 16)),
                                       _mm256_or_si256(_mm256_slli_epi32(j, 8), l));
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(keep));
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackOrder[mask])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ids + kept), _mm256_permutevar8x32_epi32(id, order));
    kept += static_cast<size_t>(std::popcount(static_cast<unsigned>(mask)));
  }
  return c;
}

static_assert(sizeof(Agreement) == 7);

// Record's agreements of eight lanes (row | partner << 8 | j << 16 | l << 24,
// line-direction and distance differences in 32-bit lanes) to to + kept,
// those of the lanes set in `keep` one after another; each written as eight
// bytes (to needs one byte of room past them). Returns kept with them. The
// bins as Bins gives them: primary 2 (r >= -15) + 2 (r >= 15), secondary
// (r >= -30) + 2 (r >= 0) + 2 (r >= 30).
RIDGEMATCH_AVX2 inline size_t RecordLanes8(__m256i pairs, __m256i r, __m256i dd, unsigned keep, Agreement* to,
                                           size_t kept) {
  // All ones where r >= -30, -15, 0, 15, 30.
  const __m256i a30 = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(-31)), a15 = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(-16));
  const __m256i a0 = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(-1));
  const __m256i b15 = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(14)), b30 = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(29));
  const __m256i primary =
      _mm256_slli_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), _mm256_add_epi32(a15, b15)), 1);
  const __m256i secondary = _mm256_sub_epi32(
      _mm256_setzero_si256(), _mm256_add_epi32(a30, _mm256_slli_epi32(_mm256_add_epi32(a0, b30), 1)));
  const __m256i distance = _mm256_and_si256(dd, _mm256_set1_epi32(0xFF));
  const __m256i rest = _mm256_or_si256(distance, _mm256_or_si256(_mm256_slli_epi32(primary, 8),
                                                                 _mm256_slli_epi32(secondary, 16)));
  const __m256i lo = _mm256_unpacklo_epi32(pairs, rest), hi = _mm256_unpackhi_epi32(pairs, rest);
  alignas(32) uint64_t records[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(records), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(records + 4), _mm256_permute2x128_si256(lo, hi, 0x31));
  for (int lane = 0; lane < 8; ++lane) {
    std::memcpy(to + kept, &records[lane], sizeof records[lane]);
    kept += keep >> lane & 1u;
  }
  return kept;
}

// RecordLanes8 of eight hits (ids i << 24 | k << 16 | j << 8 | l, distance
// differences, line-direction differences), keeping those that pass exactly.
RIDGEMATCH_AVX2 inline size_t RecordAgreements8(const uint32_t* ids, const int16_t* dd, const int16_t* rho,
                                                const uint8_t* passes, Agreement* to, size_t kept) {
  // Row, partner, j, l: the bytes of each id reversed.
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                         11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i pairs = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids)), order);
  const __m256i r = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rho)));
  const __m256i distance = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dd)));
  const __m128i exact = _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(passes)), _mm_set1_epi8(kExact));
  const unsigned keep =
      ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(exact, _mm_setzero_si128()))) & 0xFFu;
  return RecordLanes8(pairs, r, distance, keep, to, kept);
}

// Where the visits of a batch's passing hits go: the agreements (with
// candidates nFlags flags of rows of nS, at least four of them) and, with
// later, the loose agreements of each later pass and the fixed side's count.
struct VisitTargets {
  const uint8_t* flags = nullptr;
  int nFlags = 0, nS = 0;
  Appender<Agreement>* agreements = nullptr;  // with room for one more
  Appender<LooseAgreement>* later = nullptr;
  int* nFixed = nullptr;
};

// The visits of FindAgreements (kLater false) or FindLooseAgreements of the
// passing hits passed[0..kept - 1] eight at a time, each hit's fields
// gathered; returns how many it took (whole blocks of eight). The queries'
// row-partner values have room for a two-byte read past the last, the tests
// for a three-byte one; the grid holds at least four entries.
template <bool kLater>
RIDGEMATCH_AVX2 size_t VisitPassing8(const uint32_t* hits, const uint32_t* passed, size_t kept, const Queries& queries,
                                     const HitTests& tests, const SupportGrid& grid, const VisitTargets& to) {
  const __m256i byte = _mm256_set1_epi32(0xFF), low = _mm256_set1_epi32(0xFFFF), zero = _mm256_setzero_si256();
  const __m256i stride = _mm256_set1_epi32(to.nS);
  const int entries = static_cast<int>(grid.js.size());
  __m256i above = zero;
  size_t t = 0;
  for (; t + 8 <= kept; t += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(passed + t));
    const __m256i hit = _mm256_i32gather_epi32(reinterpret_cast<const int*>(hits), c, 4);
    const __m256i q = _mm256_srli_epi32(hit, 16), e = _mm256_and_si256(hit, low);
    const __m256i rowPartner = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(queries.rowPartner.data()), q, 2), low);
    const __m256i j = Flags8(grid.js.data(), entries, e), l = Flags8(grid.ls.data(), entries, e);
    // row | partner << 8 | j << 16 | l << 24: the loose agreement's bytes, and the agreement's first four.
    const __m256i pairs =
        _mm256_or_si256(rowPartner, _mm256_or_si256(_mm256_slli_epi32(j, 16), _mm256_slli_epi32(l, 24)));
    const __m256i pass =
        _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(tests.pass.data()), c, 1), byte);
    const __m256i rho = _mm256_srai_epi32(
        _mm256_slli_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(tests.rho.data()), c, 2), 16), 16);
    if (to.agreements) {
      const __m256i dd = _mm256_i32gather_epi32(reinterpret_cast<const int*>(tests.dd.data()), c, 2);
      const __m256i row = _mm256_and_si256(rowPartner, byte), partner = _mm256_srli_epi32(rowPartner, 8);
      const __m256i first = Flags8(to.flags, to.nFlags, _mm256_add_epi32(_mm256_mullo_epi32(row, stride), j));
      const __m256i second = Flags8(to.flags, to.nFlags, _mm256_add_epi32(_mm256_mullo_epi32(partner, stride), l));
      const __m256i notExact = _mm256_cmpeq_epi32(_mm256_and_si256(pass, _mm256_set1_epi32(kExact)), zero);
      const __m256i dropped = _mm256_or_si256(notExact, _mm256_cmpeq_epi32(_mm256_and_si256(first, second), zero));
      const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(dropped))) & 0xFFu;
      Appender<Agreement>& found = *to.agreements;
      found.Advance(RecordLanes8(pairs, rho, dd, mask, found.End(), 0));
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

struct Scratch {
  std::vector<Agreement> found, foundRoom, sorted;
  std::vector<LooseAgreement> laterRoom[kLaterPasses];
  std::vector<int> live, rowStart;
  Queries queries;
  std::vector<uint32_t> hits;
  HitTests tests;
  std::vector<PairEntry> pairsA, pairsB;
  std::vector<uint32_t> pairIds, sameIndex;
  std::vector<Agreement> block;
  std::vector<LooseAgreement> byLarger;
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
             [&](const uint32_t* hits, const uint32_t* passed, size_t kept, const Queries& queries,
                 const HitTests& tests) -> size_t {
#if defined(__SSE2__)
               if (HasAvx2() && grid.js.size() >= 4 && targets.nFlags >= 4)
                 return VisitPassing8<false>(hits, passed, kept, queries, tests, grid, targets);
#endif
               return 0;
             });
  agreements.Close();
  SortByRow(found, nF, buffers.rowStart, buffers.sorted, out, path);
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
  VisitTargets targets;
  targets.flags = flags;
  targets.nFlags = flags ? static_cast<int>(candidate->size()) : 0;
  targets.nS = nS;
  targets.agreements = flags ? &agreements : nullptr;
  targets.later = later;
  targets.nFixed = &nFixed;
  SearchGrid(turnedBase, nT, fixedGrid, rows, tolerance, coarse, path, buffers.queries, buffers.hits, buffers.tests,
             [&](size_t n) {
               if (flags) agreements.Room(n + 1);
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
             },
             [&](const uint32_t* hits, const uint32_t* passed, size_t kept, const Queries& queries,
                 const HitTests& tests) -> size_t {
#if defined(__SSE2__)
               if (HasAvx2() && fixedGrid.js.size() >= 4 && (!flags || targets.nFlags >= 4))
                 return VisitPassing8<true>(hits, passed, kept, queries, tests, fixedGrid, targets);
#endif
               return 0;
             });
  agreements.Close();
  for (Appender<LooseAgreement>& a : later) a.Close();
  out.nFixed = nFixed;
  if (firstPass) SortByRow(found, nT, buffers.rowStart, buffers.sorted, *firstPass, path);
}

void GroupByFixed(SharedAgreements& shared, int later, Path path) {
  if (shared.byFixedReady[later]) return;
  shared.byFixedReady[later] = true;
  Scratch& buffers = PerThread<Scratch>();
  std::vector<int>& start = buffers.rowStart;
  const int n = shared.nFixed;
  const std::vector<LooseAgreement>& from = shared.byTurned[later];
  std::vector<LooseAgreement>& to = shared.byFixed[later];
  to.resize(from.size());
  if (path == Path::kPlain) {
    // Runs of one unordered fixed pair, by a stable counting sort.
    auto key = [&](const LooseAgreement& x) { return std::min(x.f, x.g) * n + std::max(x.f, x.g); };
    start.assign(static_cast<size_t>(n) * n + 1, 0);
    for (const LooseAgreement& x : from) ++start[key(x) + 1];
    for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    for (const LooseAgreement& x : from) to[start[key(x)]++] = x;
    return;
  }
  // The same order by two stable counting sorts of n keys each: by the
  // larger fixed position, then by the smaller.
  std::vector<LooseAgreement>& middle = buffers.byLarger;
  middle.resize(from.size());
  auto sort = [&](const std::vector<LooseAgreement>& in, std::vector<LooseAgreement>& out, auto key) {
    start.assign(static_cast<size_t>(n) + 1, 0);
    for (const LooseAgreement& x : in) ++start[key(x) + 1];
    for (int c = 1; c <= n; ++c) start[c] += start[c - 1];
    for (const LooseAgreement& x : in) out[start[key(x)]++] = x;
  };
  sort(from, middle, [](const LooseAgreement& x) { return std::max(x.f, x.g); });
  sort(middle, to, [](const LooseAgreement& x) { return std::min(x.f, x.g); });
}

void PassAgreementsFor(const PassAgreements& pass, const std::vector<PairEntry>& t1, int nF,
                       const std::vector<PairEntry>& t2, int nS, const CoreOptions& o,
                       const std::vector<uint8_t>& candidate, std::vector<Agreement>& out, Path path) {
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
  if (buffers.hits.size() < kBlock) buffers.hits.resize(kBlock);
  size_t count = 0;
  auto test = [&] {
    if (path == Path::kPlain) {
      TestHits(same.data(), count, as.data(), bs.data(), tolerance, coarse, buffers.tests);
    } else {
      // The fast gathering leaves the entries to the block: the turned side's
      // computed eight at a time (or copied from its table), the fixed side's
      // read by TestHits from its table (the places of lists of 8-bit positions fit the hits' 16 bits).
      const uint32_t* id = ids.data();
      uint32_t* hit = buffers.hits.data();
      if (pass.turnedFirst) {
        PairEntry* a = as.data();
        if (turned)
          turned->At(id, count, 16, a, path);
        else
          for (size_t c = 0; c < count; ++c) a[c] = t1[(id[c] >> 24) * nF + (id[c] >> 16 & 0xFF)];
        for (size_t c = 0; c < count; ++c)
          hit[c] = static_cast<uint32_t>(c) << 16 | ((id[c] >> 8 & 0xFF) * static_cast<uint32_t>(nS) + (id[c] & 0xFF));
        TestHits(hit, count, a, t2.data(), tolerance, coarse, buffers.tests);
      } else {
        PairEntry* b = bs.data();
        if (turned)
          turned->At(id, count, 0, b, path);
        else
          for (size_t c = 0; c < count; ++c) b[c] = t2[(id[c] >> 8 & 0xFF) * nS + (id[c] & 0xFF)];
        for (size_t c = 0; c < count; ++c)
          hit[c] = ((id[c] >> 24) * static_cast<uint32_t>(nF) + (id[c] >> 16 & 0xFF)) << 16 | static_cast<uint32_t>(c);
        TestHits(hit, count, t1.data(), b, tolerance, coarse, buffers.tests);
      }
    }
    if (path == Path::kPlain) {
      Appender<Agreement> agreements(found, buffers.foundRoom);
      agreements.Room(count);
      for (size_t c = 0; c < count; ++c) {
        const uint32_t id = ids[c];
        Record(id >> 24, id >> 16 & 0xFF, id >> 8 & 0xFF, id & 0xFF, buffers.tests.dd[c], buffers.tests.rho[c],
               agreements, (buffers.tests.pass[c] & kExact) != 0);
      }
      agreements.Close();
    } else {
      // Record's work with everything in locals, which the byte stores of the
      // agreements cannot reach, into a block of room kept from call to call.
      std::vector<Agreement>& block = buffers.block;
      if (block.size() < kBlock + 1) block.resize(kBlock + 1);
      Agreement* to = block.data();
      const uint32_t* id = ids.data();
      const uint8_t* passes = buffers.tests.pass.data();
      const int16_t* dd = buffers.tests.dd.data();
      const int16_t* rho = buffers.tests.rho.data();
      size_t kept = 0, c = 0;
#if defined(__SSE2__)
      if (HasAvx2())
        for (; c + 8 <= count; c += 8) kept = RecordAgreements8(id + c, dd + c, rho + c, passes + c, to, kept);
#endif
      for (; c < count; ++c) {
        const BinPair bins = kBinOf[std::clamp<int>(rho[c], -kCandidateAngle, kCandidateAngle) + kCandidateAngle];
        to[kept] = {static_cast<uint8_t>(id[c] >> 24), static_cast<uint8_t>(id[c] >> 16), static_cast<uint8_t>(id[c] >> 8),
                    static_cast<uint8_t>(id[c]), static_cast<uint8_t>(dd[c]), bins.primary, bins.secondary};
        kept += (passes[c] & kExact) != 0;
      }
      found.insert(found.end(), to, to + kept);
    }
    count = 0;
  };
  const std::vector<LooseAgreement>& shared =
      pass.turnedFirst ? pass.shared->byTurned[pass.later] : pass.shared->byFixed[pass.later];
  if (path == Path::kPlain) {
    auto add = [&](int i, int k, int j, int l) {
      if (i > k) std::swap(i, k), std::swap(j, l);
      if (!(flags[i * nS + j] & flags[k * nS + l])) return;
      as[count] = turned && pass.turnedFirst ? turned->At(i, k) : t1[i * nF + k];
      bs[count] = turned && !pass.turnedFirst ? turned->At(j, l) : t2[j * nS + l];
      ids[count] = static_cast<uint32_t>(i) << 24 | static_cast<uint32_t>(k) << 16 | static_cast<uint32_t>(j) << 8 |
                   static_cast<uint32_t>(l);
      if (++count == kBlock) test();
    };
    for (const LooseAgreement& x : shared) {
      const int p = position[x.u], q = position[x.v];
      if (p < 0 || q < 0) continue;
      if (pass.turnedFirst)
        add(p, q, x.f, x.g);
      else
        add(x.f, x.g, p, q);
    }
  } else {
    // Every agreement's ids written, counted only where both pairs are present
    // and candidates (they come unpredictably): eight at a time where AVX2 is
    // there, packed to the front; the entries come in test.
    auto gather = [&](auto turnedFirst) {
      constexpr bool kTurnedFirst = decltype(turnedFirst)::value;
      // Locals, which the stores below cannot reach.
      const int* where = position.data();
      const uint8_t* flag = flags;
      const int n2 = nS;
      const LooseAgreement* x = shared.data();
      const size_t agreements = shared.size();
      uint32_t* agreementIds = ids.data();
      size_t kept = 0;
      for (size_t c = 0; c < agreements;) {
#if defined(__SSE2__)
        if (nF * nS >= 4 && TakesAvx2(path))
          c = GatherAgreements8<kTurnedFirst>(x, c, agreements, where, flag, nF, nS, agreementIds, kept, kBlock);
#endif
        // The rest one at a time, up to a full block.
        for (; c < agreements && kept < kBlock; ++c) {
          const int p = where[x[c].u], q = where[x[c].v];
          const bool present = (p | q) >= 0;
          // The turned pair (u, w), the fixed pair (f, g); list 1's pair in increasing order.
          const int u = present ? p : 0, w = present ? q : 0, f = x[c].f, g = x[c].g;
          const bool swap = kTurnedFirst ? u > w : f > g;
          const int u1 = swap ? w : u, w1 = swap ? u : w, f1 = swap ? g : f, g1 = swap ? f : g;
          const int i = kTurnedFirst ? u1 : f1, k = kTurnedFirst ? w1 : g1;
          const int j = kTurnedFirst ? f1 : u1, l = kTurnedFirst ? g1 : w1;
          const bool keep = present & ((flag[i * n2 + j] & flag[k * n2 + l]) != 0);
          agreementIds[kept] = static_cast<uint32_t>(i) << 24 | static_cast<uint32_t>(k << 16 | j << 8 | l);
          kept += keep;
        }
        if (kept == kBlock) {
          count = kept;
          test();
          kept = 0;
        }
      }
      count = kept;
    };
    if (pass.turnedFirst)
      gather(std::true_type{});
    else
      gather(std::false_type{});
  }
  test();
  SortByRow(found, nF, buffers.rowStart, buffers.sorted, out, path);
}

}  // namespace ridge::match
