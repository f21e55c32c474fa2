// Pair entries in 16-bit lanes, one register per field.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include "match/support.h"

namespace ridge::match {

// Eight entries {d, t, r1, r2} (four registers) as one register per field.
inline void Fields8(const PairEntry* e, __m128i& d, __m128i& t, __m128i& r1, __m128i& r2) {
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

}  // namespace ridge::match
#endif
