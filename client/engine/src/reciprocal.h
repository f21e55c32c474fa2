// Division by a divisor fixed for many quotients, as a multiply and shift:
// with shift = 32 + s, 2^s < divisor <= 2^(s+1) and multiplier =
// ceil(2^shift / divisor) < 2^32, the error e = multiplier x divisor - 2^shift
// lies in [0, divisor), so n x multiplier / 2^shift exceeds n / divisor by
// n x e / (divisor x 2^shift) < 1 / divisor for every n < 2^31, which never
// carries the quotient past the next integer: the result is exact.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vector4.h"
#if defined(CLIENTENGINE_HAVE_AVX2)
#include <immintrin.h>
#endif

namespace clientengine {

struct Reciprocal {
  uint32_t multiplier = 0;
  int shift = 0;

  // divisor from 2 to 2^31.
  static constexpr Reciprocal Of(uint32_t divisor) {
    const int s = int(std::bit_width(divisor - 1)) - 1;
    return {uint32_t(((uint64_t(1) << (32 + s)) + divisor - 1) / divisor), 32 + s};
  }
  // n / divisor rounded down, for n below 2^31.
  constexpr uint32_t Divide(uint32_t n) const { return uint32_t((uint64_t(n) * multiplier) >> shift); }

#if defined(__SSE2__)
  // Divide of four lanes; multiplier = _mm_set1_epi64x(multiplier) and
  // shift = _mm_cvtsi32_si128(shift).
  static __m128i Divide(__m128i n, __m128i multiplier, __m128i shift) {
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(n, multiplier), shift);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(n, 32), multiplier), shift);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  }
#endif
#if defined(CLIENTENGINE_HAVE_AVX2)
  // The same of eight lanes, for AVX2 code.
  CLIENTENGINE_AVX2 static __m256i Divide(__m256i n, __m256i multiplier, __m128i shift) {
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, multiplier), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), multiplier), shift);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  }
#endif
};

}  // namespace clientengine
