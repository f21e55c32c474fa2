// Candidate pairs: minutiae near in place and direction. The SSE2 form takes
// eight list-2 minutiae at a time in 16-bit lanes (small coordinates); the
// plain loop is its reference and serves any other list.
#include <cstdlib>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "match/core.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

constexpr int kMaxOffset = 200;

// One list-1 minutia against every list-2 minutia (directions -179..180, so
// that |a - b| below 360 folds without a remainder).
template <class T>
int RowCandidates(const T* __restrict x2, const T* __restrict y2, const T* __restrict a2, int n, int x, int y, int a,
                  uint8_t* __restrict out) {
  int count = 0;
  for (int j = 0; j < n; ++j) {
    const int dx = x2[j] - x, dy = y2[j] - y;
    int d = a - a2[j];
    d = d < 0 ? -d : d;
    d = d > 180 ? 360 - d : d;
    const bool near = (dx <= kMaxOffset) & (dx >= -kMaxOffset) & (dy <= kMaxOffset) & (dy >= -kMaxOffset) &
                      (d <= kCandidateAngle);
    out[j] = near;
    count += near;
  }
  return count;
}

// Coordinates within this bound keep every offset of two minutiae in 16 bits.
constexpr int kSmallCoordinate = 16000;

// A list's coordinates and directions as 16-bit columns, and whether every
// direction lies in -179..180 (as BuildMinutiaList gives them) and every
// coordinate within the 16-bit bound, found in the same walk.
struct Columns16 {
  std::vector<int16_t> x, y, a;
  bool folded = false, small = false;
  void Fill(const MinutiaList& list) {
    const size_t n = list.size();
    x.resize(n);
    y.resize(n);
    a.resize(n);
    unsigned outside = 0, large = 0;
    for (size_t j = 0; j < n; ++j) {
      const ListMinutia& m = list[j];
      x[j] = static_cast<int16_t>(m.x), y[j] = static_cast<int16_t>(m.y), a[j] = static_cast<int16_t>(m.angle);
      outside |= static_cast<unsigned>(m.angle) + 179u > 359u;
      large |= (static_cast<unsigned>(m.x) + kSmallCoordinate > 2u * kSmallCoordinate) |
               (static_cast<unsigned>(m.y) + kSmallCoordinate > 2u * kSmallCoordinate);
    }
    folded = !outside;
    small = !large;
  }
};

#if defined(__SSE2__)

// RowCandidates eight list-2 minutiae at a time, for 16-bit columns of small coordinates.
int RowCandidates8(const int16_t* __restrict x2, const int16_t* __restrict y2, const int16_t* __restrict a2, int n,
                   int x, int y, int a, uint8_t* __restrict out) {
  const __m128i vx = _mm_set1_epi16(static_cast<int16_t>(x)), vy = _mm_set1_epi16(static_cast<int16_t>(y));
  const __m128i va = _mm_set1_epi16(static_cast<int16_t>(a));
  const __m128i above = _mm_set1_epi16(kMaxOffset), below = _mm_set1_epi16(-kMaxOffset);
  const __m128i near = _mm_set1_epi16(kCandidateAngle), far = _mm_set1_epi16(360 - kCandidateAngle);
  const __m128i one = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m128i dx = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x2 + j)), vx);
    const __m128i dy = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y2 + j)), vy);
    __m128i d = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + j)));
    d = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));  // 0..359
    // Outside: an offset beyond the reach, or a direction difference folding above the candidate angle.
    __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(dx, above), _mm_cmplt_epi16(dx, below));
    outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi16(dy, above), _mm_cmplt_epi16(dy, below)));
    outside = _mm_or_si128(outside, _mm_and_si128(_mm_cmpgt_epi16(d, near), _mm_cmplt_epi16(d, far)));
    const __m128i inside = _mm_andnot_si128(outside, one);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi16(inside, inside));
    sum = _mm_add_epi16(sum, inside);
  }
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 4));
  sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2));
  return (_mm_cvtsi128_si32(sum) & 0xFFFF) + RowCandidates(x2 + j, y2 + j, a2 + j, n - j, x, y, a, out + j);
}
#endif

}  // namespace

void MarkCandidates(const MinutiaList& l1, const MinutiaList& l2, std::vector<uint8_t>& candidate, int& candidates,
                    int& covered, Path path) {
  const int nF = static_cast<int>(l1.size()), nS = static_cast<int>(l2.size());
  struct Columns {
    std::vector<int> x, y, a;
    Columns16 first, second;
  };
  Columns& c = PerThread<Columns>();
  c.first.Fill(l1);
  c.second.Fill(l2);
  if (!c.first.folded || !c.second.folded) {
    for (int i = 0; i < nF; ++i) {
      bool any = false;
      for (int j = 0; j < nS; ++j) {
        const bool near = std::abs(l2[j].x - l1[i].x) <= kMaxOffset && std::abs(l2[j].y - l1[i].y) <= kMaxOffset &&
                          Fold180(l1[i].angle - l2[j].angle) <= kCandidateAngle;
        candidate[i * nS + j] = near;
        candidates += near;
        any = any || near;
      }
      covered += any ? 1 : 0;
    }
    return;
  }
#if defined(__SSE2__)
  if (path != Path::kPlain && c.first.small && c.second.small) {
    const Columns16& c2 = c.second;
    for (int i = 0; i < nF; ++i) {
      const int row = RowCandidates8(c2.x.data(), c2.y.data(), c2.a.data(), nS, l1[i].x, l1[i].y, l1[i].angle,
                                     &candidate[i * nS]);
      candidates += row;
      covered += row > 0 ? 1 : 0;
    }
    return;
  }
#endif
  c.x.resize(nS);
  c.y.resize(nS);
  c.a.resize(nS);
  for (int j = 0; j < nS; ++j) c.x[j] = l2[j].x, c.y[j] = l2[j].y, c.a[j] = l2[j].angle;
  for (int i = 0; i < nF; ++i) {
    const int row = RowCandidates(c.x.data(), c.y.data(), c.a.data(), nS, l1[i].x, l1[i].y, l1[i].angle,
                                  &candidate[i * nS]);
    candidates += row;
    covered += row > 0 ? 1 : 0;
  }
}

}  // namespace ridge::match
