// Four lanes at a time in GCC vector types: two SSE2 registers each on any
// x86-64, one AVX2 register where the processor has it. A function marked
// CLIENTENGINE_VECTOR_CLONES is built for both, and the loader picks one.
// ThreadSanitizer builds keep only the plain form: the loader runs the choice
// before the sanitizer's runtime is ready.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define CLIENTENGINE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CLIENTENGINE_VECTOR_CLONES
#endif

// Code for AVX2 only in the functions that carry CLIENTENGINE_AVX2 (GCC and
// Clang alike), called where Avx2Here(); the rest of a file stays plain x86-64.
#if defined(__GNUC__) && defined(__x86_64__)
#define CLIENTENGINE_HAVE_AVX2 1
#define CLIENTENGINE_AVX2 __attribute__((target("avx2")))
#endif

namespace clientengine {

#if defined(CLIENTENGINE_HAVE_AVX2)
inline bool Avx2Here() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#else
inline bool Avx2Here() { return false; }
#endif

typedef double Double4 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef int64_t Long4 __attribute__((vector_size(32)));
typedef int8_t Char4 __attribute__((vector_size(4)));
typedef uint8_t Byte4 __attribute__((vector_size(4)));
typedef uint8_t Byte16 __attribute__((vector_size(16)));

// Kernels that work four at a time in two passes go over runs of this many
// items: the first pass of a run holds its results for the second, and two
// short chains of dependent steps let the processor overlap more items than
// one long chain does.
constexpr int kRun = 64;

// Items 0 .. count - 4k in runs of kRun: first(i, j) for each group of four of
// a run (i the item, j its place in the run), then second(i, j) for each.
// Returns the number of items done.
template <typename First, typename Second>
__attribute__((always_inline)) inline int InTwoPasses(int count, First&& first, Second&& second) {
  const int whole = count & ~3;
  for (int from = 0; from < whole; from += kRun) {
    const int run = std::min(kRun, whole - from);
    for (int j = 0; j < run; j += 4) first(from + j, j);
    for (int j = 0; j < run; j += 4) second(from + j, j);
  }
  return whole;
}

// The low byte of each lane (the lanes' values modulo 256, as a conversion to
// 8 bits gives them) into out[0..3] by one byte shuffle; the lanes are
// little-endian.
__attribute__((always_inline)) inline void StoreLowBytes(const Int4& v, void* out) {
  Byte16 bytes;
  std::memcpy(&bytes, &v, sizeof bytes);
#if defined(__clang__)
  const Byte16 low = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12);
#else
  const Byte16 low = __builtin_shuffle(bytes, Byte16{0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12});
#endif
  std::memcpy(out, &low, 4);
}

}  // namespace clientengine
