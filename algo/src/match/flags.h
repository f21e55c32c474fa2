// Visiting the set flags (bytes) of a candidate matrix or row.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ridge::match {

// Calls f(index) for every nonzero flag in index order, sixteen flags at a
// time where SSE2 is there, else eight (a flag may be cleared by f as it is
// visited).
template <class F>
void ForEachSet(const uint8_t* flags, int n, F f) {
  int p = 0;
#if defined(__SSE2__)
  for (; p + 16 <= n; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + p));
    for (unsigned set = ~_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & 0xFFFFu; set; set &= set - 1)
      f(p + __builtin_ctz(set));
  }
#endif
  for (; p + 8 <= n; p += 8) {
    uint64_t word;
    std::memcpy(&word, flags + p, 8);
    // Bit 0 of each byte: whether the byte is set.
    word |= word >> 4;
    word |= word >> 2;
    word |= word >> 1;
    for (word &= 0x0101010101010101u; word; word &= word - 1) f(p + (__builtin_ctzll(word) >> 3));
  }
  for (; p < n; ++p)
    if (flags[p]) f(p);
}

}  // namespace ridge::match
