// Working images of the extraction: one byte per pixel, row by row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer_store.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vector4.h"
#if defined(CLIENTENGINE_HAVE_AVX2)
#include <immintrin.h>
#endif

namespace clientengine {

// An image's pixels come from and go back to the thread's buffer store.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(TakeBuffer<uint8_t>(size_t(w) * h)) {
    std::fill(pixels.begin(), pixels.end(), fill);
  }
  Image(const Image& o) : width(o.width), height(o.height), pixels(TakeBuffer<uint8_t>(o.pixels.size())) {
    std::copy(o.pixels.begin(), o.pixels.end(), pixels.begin());
  }
  Image(Image&& o) noexcept = default;
  Image& operator=(const Image& o) {
    if (this != &o) width = o.width, height = o.height, pixels.assign(o.pixels.begin(), o.pixels.end());
    return *this;
  }
  Image& operator=(Image&& o) noexcept {
    if (this != &o) {
      GiveBuffer(std::move(pixels));
      width = o.width, height = o.height, pixels = std::move(o.pixels);
    }
    return *this;
  }
  ~Image() { GiveBuffer(std::move(pixels)); }
  // An image whose every pixel its maker writes before any is read: the
  // pixels are left as the buffer store gives them, without a fill.
  static Image Unfilled(int w, int h) {
    Image image;
    image.width = w, image.height = h, image.pixels = TakeBuffer<uint8_t>(size_t(w) * h);
    return image;
  }

  uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * width; }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * width; }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Orientation-and-mask image: bits 0-6 the ridge orientation (120 or more: none),
// bit 7 background.
constexpr uint8_t kBackground = 0x80;
constexpr uint8_t kOrientationBits = 0x7F;
constexpr uint8_t kNoPixelOrientation = 0x7F;
inline int OrientationOf(uint8_t m) { return (m & kOrientationBits) < 120 ? (m & kOrientationBits) : -1; }
inline bool IsBackground(uint8_t m) { return m & kBackground; }

constexpr int kBlock = 16;

// Window sums over (2r + 1) x (2r + 1) windows cut at the image border, from
// running sums over columns and rows; calls out(x, y, sum, pixelCount) for every pixel.
template <typename Sum, typename Value, typename Out>
void ForEachWindowSum(int width, int height, int r, Value value, Out out) {
  std::vector<Sum> column(width, 0);
  for (int y = 0; y < r && y < height; ++y)
    for (int x = 0; x < width; ++x) column[x] += value(x, y);
  for (int y = 0; y < height; ++y) {
    if (y + r < height)
      for (int x = 0; x < width; ++x) column[x] += value(x, y + r);
    if (y - r - 1 >= 0)
      for (int x = 0; x < width; ++x) column[x] -= value(x, y - r - 1);
    const int rows = std::min(height - 1, y + r) - std::max(0, y - r) + 1;
    Sum sum = 0;
    for (int x = 0; x < r && x < width; ++x) sum += column[x];
    for (int x = 0; x < width; ++x) {
      if (x + r < width) sum += column[x + r];
      if (x - r - 1 >= 0) sum -= column[x - r - 1];
      const int cols = std::min(width - 1, x + r) - std::max(0, x - r) + 1;
      out(x, y, sum, rows * cols);
    }
  }
}

#if defined(CLIENTENGINE_HAVE_AVX2)
// The running sums of the eight lanes of d, after the sum so far in every lane
// of `carry`, which then holds the last of them.
CLIENTENGINE_AVX2 inline __m256i RunningSums(__m256i d, __m256i& carry) {
  // Each 128-bit half summed in itself, then the low half's total carried into
  // the high half.
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
  const __m256i lowTotal = _mm256_shuffle_epi32(d, 0xFF);
  d = _mm256_add_epi32(d, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
  d = _mm256_add_epi32(d, carry);
  carry = _mm256_permutevar8x32_epi32(d, _mm256_set1_epi32(7));
  return d;
}

// The running sums of RowWindowSums from x on, eight at a time while below
// `to`, after `sum`; returns the first x not done and leaves its sum in `sum`.
CLIENTENGINE_AVX2 inline int RowWindowSumsAvx2(const int32_t* __restrict in, int32_t* __restrict out, int x, int to,
                                               int r, int32_t& sum) {
  __m256i carry = _mm256_set1_epi32(sum);
  for (; x + 8 <= to; x += 8) {
    const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x + r)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x - r - 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), RunningSums(d, carry));
  }
  sum = _mm_cvtsi128_si32(_mm256_castsi256_si128(carry));
  return x;
}
#endif

// Window sums along a row: out[x] sums in[x - r .. x + r] cut at the ends of the
// w values. The sums must fit 32 bits. Inside, the sliding sum is a running sum
// of in[x + r] - in[x - r - 1], eight at a time with AVX2 or four with SSE2.
inline void RowWindowSums(const int32_t* __restrict in, int32_t* __restrict out, int w, int r) {
  int32_t sum = 0;
  for (int x = 0; x < r && x < w; ++x) sum += in[x];
  const int inner = std::min(w, r + 1), outer = std::max(inner, w - r);
  for (int x = 0; x < inner; ++x) out[x] = sum += x + r < w ? in[x + r] : 0;
  int x = inner;
#if defined(CLIENTENGINE_HAVE_AVX2)
  if (Avx2Here()) x = RowWindowSumsAvx2(in, out, x, outer, r, sum);
#endif
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(sum);
  for (; x + 4 <= outer; x += 4) {
    __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + r)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x - r - 1)));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
    d = _mm_add_epi32(d, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), d);
    carry = _mm_shuffle_epi32(d, _MM_SHUFFLE(3, 3, 3, 3));
  }
  sum = _mm_cvtsi128_si32(carry);
#endif
  for (; x < outer; ++x) out[x] = sum += in[x + r] - in[x - r - 1];
  for (x = outer; x < w; ++x) {
    if (x + r < w) sum += in[x + r];
    out[x] = sum -= in[x - r - 1];
  }
}

}  // namespace clientengine
