// The list-2 grid as bit sets (lists of fewer than about 32 minutiae, where
// buckets cost more than they save): entries in distance order with a bit set
// per direction cell, a query's window narrowed to the entries near both its
// relative directions. Forms: the plain scan of every window (the reference,
// in agreements.cpp) and the bit-set gathering; the windows' keys eight at a
// time with SSE2.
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

// The windows of a batch of queries: the distance keys bounding them and the
// offsets of their direction cells' bit sets.
struct Windows {
  std::vector<int16_t> lo, hi, first, second;
  std::vector<uint16_t> begin, end;  // the windows as grid entries begin..end - 1
  std::vector<uint64_t> bits;        // the words of the batch's windows with common bits
  std::vector<uint32_t> bases;       // and the hit of each one's bit 0
  void Resize(size_t n) {
    for (auto* v : {&lo, &hi, &first, &second}) v->resize(n);
    begin.resize(n);
    end.resize(n);
  }
};

// Keys and cell offsets of entries a[from..count-1] into q, one at a time.
void WindowsOneByOne(const PairEntry* e, Windows& q, int from, int count, int words, int slack) {
  for (int c = from; c < count; ++c) {
    const PairEntry& a = e[c];
    q.lo[c] = static_cast<int16_t>(DistanceKey(a.d - slack));
    q.hi[c] = static_cast<int16_t>(DistanceKey(a.d + slack) + 1);
    q.first[c] = static_cast<int16_t>(CellOf(a.r1) * words);
    q.second[c] = static_cast<int16_t>(CellOf(a.r2) * words);
  }
}

// Keys of the distances within `slack` of each of the count entries of q
// (lo..hi - 1) and the offsets of their direction cells: eight at a time in
// 16-bit lanes where SSE2 is there (the entries' relative directions lie in
// -179..180, as the tables hold them; a block with any other goes one by one).
void FindWindows(const PairEntry* e, Windows& q, int count, int words, int slack = kDistanceSlack - 1) {
  int c = 0;
#if defined(__SSE2__)
  const __m128i reach = _mm_set1_epi16(static_cast<int16_t>(slack)), zero = _mm_setzero_si128();
  const __m128i last = _mm_set1_epi16(kLastDistance), one = _mm_set1_epi16(1);
  const __m128i shift = _mm_set1_epi16(179), turn = _mm_set1_epi16(359);
  const __m128i twelfth = _mm_set1_epi16(5462);  // v * 5462 >> 16 = v / 12 for v of 0..359
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(words));
  static_assert(kCell == 12);
  for (; c + 8 <= count; c += 8) {
    __m128i d, t, r1, r2;
    Fields8(e + c, d, t, r1, r2);
    const __m128i p1 = _mm_add_epi16(r1, shift), p2 = _mm_add_epi16(r2, shift);
    const __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(p1, zero), _mm_cmpgt_epi16(p1, turn)),
                                         _mm_or_si128(_mm_cmplt_epi16(p2, zero), _mm_cmpgt_epi16(p2, turn)));
    if (_mm_movemask_epi8(outside)) {
      WindowsOneByOne(e, q, c, c + 8, words, slack);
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
  WindowsOneByOne(e, q, c, count, words, slack);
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

size_t WindowHits(const SupportGrid& grid, const PairEntry* a, int count, std::vector<uint32_t>& hits) {
  const int words = grid.words;
  const uint16_t* from = grid.from.data();
  struct Scratch {
    Windows windows;
  };
  Windows& w = PerThread<Scratch>().windows;
  w.Resize(static_cast<size_t>(count));
  FindWindows(a, w, count, words);
  const int16_t *keyLo = w.lo.data(), *keyHi = w.hi.data();
  const int16_t *cellFirst = w.first.data(), *cellSecond = w.second.data();
  uint16_t *begin = w.begin.data(), *end = w.end.data();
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
  // Room for every entry of every window, and the one hit written past the end.
  const size_t room = inside + 1;
  if (hits.size() < room) hits.resize(room);
  uint32_t* const start = hits.data();
  // The words with common bits, then their hits.
  const size_t wordRoom = spanned + static_cast<size_t>(count) * span + 1;
  if (w.bits.size() < wordRoom) {
    w.bits.resize(2 * wordRoom);
    w.bases.resize(2 * wordRoom);
  }
  WordList collected{w.bits.data(), w.bases.data()};
  const uint64_t* nearFirst = grid.nearFirst.data();
  const uint64_t* nearSecond = grid.nearSecond.data();
  WithSpan(span, [&](auto unrolled) {
    for (int q = 0; q < count; ++q) {
      const int lo = begin[q], hi = end[q];
      if (lo >= hi) continue;
      CollectWindow<decltype(unrolled)::value>(nearFirst + cellFirst[q], nearSecond + cellSecond[q], lo, hi, span,
                                               static_cast<uint32_t>(q) << 16, collected);
    }
  });
  return static_cast<size_t>(DecodeWords(collected, start) - start);
}

}  // namespace ridge::match
