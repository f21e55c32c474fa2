// The full test of the hits a grid offers: exact and loose agreement of two
// pair entries. Forms: the plain test of one hit (the reference), eight hits
// at a time in SSE2 lanes and sixteen with AVX2, the one that pays (about a
// fifth of a verification of real prints' templates of 35 to 40 minutiae is
// spent here; with SSE2 alone it takes a quarter longer).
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

namespace {

#if defined(__SSE2__)
// b - a of angles -179..180 folded into -179..180, eight lanes.
__m128i AngleDiff16x8(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(b, a), turn = _mm_set1_epi16(360);
  const __m128i above = _mm_and_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(180)), turn);
  const __m128i below = _mm_and_si128(_mm_cmplt_epi16(d, _mm_set1_epi16(-179)), turn);
  return _mm_add_epi16(_mm_sub_epi16(d, above), below);
}

__m128i Abs8(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
#endif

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
RIDGEMATCH_AVX2 inline __m256i AngleDiff16x16(__m256i a, __m256i b) {
  const __m256i d = _mm256_sub_epi16(b, a), turn = _mm256_set1_epi16(360);
  const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi16(d, _mm256_set1_epi16(180)), turn);
  const __m256i below = _mm256_and_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(-179), d), turn);
  return _mm256_add_epi16(_mm256_sub_epi16(d, above), below);
}

// Sixteen entries {d, t, r1, r2}, four in each register, as one register per
// field (a transpose within the 128-bit halves): lanes 0..7 hold entries 0 of
// g[0] and g[1], entries 1 of g[0] and g[1], then the same of g[2] and g[3];
// lanes 8..15 likewise their entries 2 and 3.
RIDGEMATCH_AVX2 inline void Fields16(const __m256i (&g)[4], __m256i& d, __m256i& t, __m256i& r1, __m256i& r2) {
  const __m256i u0 = _mm256_unpacklo_epi16(g[0], g[1]), u1 = _mm256_unpackhi_epi16(g[0], g[1]);
  const __m256i u2 = _mm256_unpacklo_epi16(g[2], g[3]), u3 = _mm256_unpackhi_epi16(g[2], g[3]);
  const __m256i v0 = _mm256_unpacklo_epi32(u0, u1), v1 = _mm256_unpackhi_epi32(u0, u1);
  const __m256i v2 = _mm256_unpacklo_epi32(u2, u3), v3 = _mm256_unpackhi_epi32(u2, u3);
  d = _mm256_unpacklo_epi64(v0, v2);
  t = _mm256_unpackhi_epi64(v0, v2);
  r1 = _mm256_unpacklo_epi64(v1, v3);
  r2 = _mm256_unpackhi_epi64(v1, v3);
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
  size_t c = 0;
  for (; c < h; c += 16) {
    __m256i id[2];
    for (int half = 0; half < 2; ++half) {
      const size_t at = c + 8 * half;
      id[half] = at + 8 <= h ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hits + at))
                             : _mm256_maskload_epi32(reinterpret_cast<const int*>(hits + at),
                                                     _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(h > at ? h - at : 0)),
                                                                        laneIndex));
    }
    // The hits gathered in the order that Fields16 turns into 0..15: even
    // hits 0, 2, 8, 10 | 4, 6, 12, 14 and odd ones 1, 3, 9, 11 | 5, 7, 13, 15.
    const __m256i even = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(id[0]), _mm256_castsi256_ps(id[1]), 0x88));
    const __m256i odd = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(id[0]), _mm256_castsi256_ps(id[1]), 0xDD));
    __m256i ga[4], gb[4];
    for (int k = 0; k < 2; ++k) {
      const __m256i x = k == 0 ? even : odd;
      const __m256i q = _mm256_srli_epi32(x, 16), e = _mm256_and_si256(x, low);
      ga[k] = _mm256_i32gather_epi64(as, _mm256_castsi256_si128(q), 8);
      ga[k + 2] = _mm256_i32gather_epi64(as, _mm256_extracti128_si256(q, 1), 8);
      gb[k] = _mm256_i32gather_epi64(bs, _mm256_castsi256_si128(e), 8);
      gb[k + 2] = _mm256_i32gather_epi64(bs, _mm256_extracti128_si256(e, 1), 8);
    }
    __m256i ad, at, a1, a2, bd, bt, b1, b2;
    Fields16(ga, ad, at, a1, a2);
    Fields16(gb, bd, bt, b1, b2);
    const __m256i s1 = AngleDiff16x16(b1, a1), s2 = AngleDiff16x16(b2, a2);
    const __m256i e1 = _mm256_abs_epi16(s1), e2 = _mm256_abs_epi16(s2);
    const __m256i e12 = _mm256_abs_epi16(_mm256_sub_epi16(s1, s2));
    const __m256i r = AngleDiff16x16(at, bt), ar = _mm256_abs_epi16(r);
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
  if (TakesAvx2(path))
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
      const __m128i s1 = AngleDiff16x8(b1, a1), s2 = AngleDiff16x8(b2, a2);
      const __m128i e1 = Abs8(s1), e2 = Abs8(s2), e12 = Abs8(_mm_sub_epi16(s1, s2));
      const __m128i r = AngleDiff16x8(at, bt), ar = Abs8(r);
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

}  // namespace ridge::match
