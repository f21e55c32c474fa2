#include "window_means.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "reciprocal.h"
#include "buffer_store.h"
#include "vector4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace clientengine {
namespace {

// sum / count rounded down, as sum x (1 / rows) x (1 / columns): the product is
// within 1e-12 of the quotient, and a quotient that is not whole lies at least
// 1 / count (count below 2^17) under the next integer, so a nudge of 1e-9 makes
// the truncation exact.
constexpr double kTruncationNudge = 1e-9;

#if defined(CLIENTENGINE_HAVE_AVX2)
// PrefixSums eight at a time while they last; returns the first x not done.
CLIENTENGINE_AVX2 int PrefixSumsAvx2(const int32_t* column, int w, int32_t* prefix) {
  __m256i carry = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= w; x += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1),
                        RunningSums(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + x)), carry));
  return x;
}
#endif

// prefix[0] = 0 and prefix[x + 1] = column[0] + ... + column[x].
void PrefixSums(const int32_t* column, int w, int32_t* prefix) {
  int x = 0;
  prefix[0] = 0;
#if defined(CLIENTENGINE_HAVE_AVX2)
  if (Avx2Here()) x = PrefixSumsAvx2(column, w, prefix);
#endif
  int32_t running = prefix[x];
#if defined(__SSE2__)
  // Four at a time: each lane adds the lanes before it, then the running sum.
  __m128i carry = _mm_set1_epi32(running);
  for (; x + 4 <= w; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + x));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + x + 1), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
  }
  running = prefix[x];
#endif
  for (; x < w; ++x) prefix[x + 1] = running += column[x];
}

#if defined(CLIENTENGINE_HAVE_AVX2)
// The quotients of the whole windows of x = at .. at + 7 (their sums from the
// prefix sums) as 32-bit lanes.
CLIENTENGINE_AVX2 __m256i WholeQuotients(const int32_t* prefix, int at, int r, __m256i multiplier, __m128i shift) {
  const __m256i plus = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at + r + 1));
  const __m256i minus = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at - r));
  return Reciprocal::Divide(_mm256_sub_epi32(plus, minus), multiplier, shift);
}

// The means of the whole windows of x = from .. on, 32 at a time while they
// stay below `to`; returns the first x not done.
CLIENTENGINE_AVX2 int WholeMeansAvx2(const int32_t* prefix, int from, int to, int r, Reciprocal divisor,
                                     uint8_t* out) {
  const __m256i multiplier = _mm256_set1_epi64x(divisor.multiplier);
  const __m128i shift = _mm_cvtsi32_si128(divisor.shift);
  // The packs work within 128-bit halves: the quarters of x .. x + 3, x + 8 ..
  // x + 11, ..., x + 4 .. x + 7, ... go back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = from;
  for (; x + 32 <= to; x += 32) {
    const __m256i low = _mm256_packs_epi32(WholeQuotients(prefix, x, r, multiplier, shift),
                                           WholeQuotients(prefix, x + 8, r, multiplier, shift));
    const __m256i high = _mm256_packs_epi32(WholeQuotients(prefix, x + 16, r, multiplier, shift),
                                            WholeQuotients(prefix, x + 24, r, multiplier, shift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
  }
  return x;
}
#endif

// The mean of a cut window of the given sum: sum / (rows x its width), with
// inverseRows = 1 / rows and inverseWidth = 1 / that width.
inline uint8_t CutMean(int32_t sum, double inverseRows, double inverseWidth) {
  return uint8_t(int32_t(double(sum) * inverseRows * inverseWidth + kTruncationNudge));
}

// CutMean of windows k = 0 .. count - 1 that start at the row's start, their
// sums end[k] - start; and of windows that reach its end, their sums end -
// start[k].
CLIENTENGINE_VECTOR_CLONES
void CutMeansFromStart(const int32_t* __restrict end, int32_t start, double inverseRows,
                       const double* __restrict inverseWidth, int count, uint8_t* __restrict out) {
  for (int k = 0; k < count; ++k) out[k] = CutMean(end[k] - start, inverseRows, inverseWidth[k]);
}
CLIENTENGINE_VECTOR_CLONES
void CutMeansToEnd(int32_t end, const int32_t* __restrict start, double inverseRows,
                   const double* __restrict inverseWidth, int count, uint8_t* __restrict out) {
  for (int k = 0; k < count; ++k) out[k] = CutMean(end - start[k], inverseRows, inverseWidth[k]);
}

// Means of a row of windows from the prefix sums of their column sums (rows
// high). Near the left and right edges the window is cut and divided by its
// own count; in between it slides whole and the count is the same for the row.
void MeansFromPrefix(const int32_t* prefix, int w, int r, int rows, const double* inverseWidth, uint8_t* out) {
  const double inverseRows = 1.0 / rows;
  // The cut windows of x from .. to - 1, in runs that start at the row's start
  // and end inside it, that start inside it and reach its end, or (in rows
  // narrower than a window) start and end with it.
  auto cut = [&](int from, int to) {
    for (int x = from; x < to;) {
      const bool fromStart = x - r <= 0, toEnd = x + r + 1 >= w;
      if (fromStart && !toEnd) {
        const int stop = std::min({to, w - r - 1, r + 1});
        CutMeansFromStart(prefix + x + r + 1, prefix[0], inverseRows, inverseWidth + x, stop - x, out + x);
        x = stop;
      } else if (toEnd && !fromStart) {
        CutMeansToEnd(prefix[w], prefix + x - r, inverseRows, inverseWidth + x, to - x, out + x);
        x = to;
      } else {
        out[x] = CutMean(prefix[std::min(w, x + r + 1)] - prefix[std::max(0, x - r)], inverseRows, inverseWidth[x]);
        ++x;
      }
    }
  };
  const int inner = std::min(w, r + 1), outer = std::max(inner, w - r);
  cut(0, inner);
  const int whole = rows * (2 * r + 1);
  if (whole == 1) {
    for (int x = inner; x < outer; ++x) out[x] = uint8_t(prefix[x + 1] - prefix[x]);
  } else {
    const Reciprocal divisor = Reciprocal::Of(uint32_t(whole));
    int x = inner;
#if defined(CLIENTENGINE_HAVE_AVX2)
    if (Avx2Here()) x = WholeMeansAvx2(prefix, x, outer, r, divisor, out);
#endif
#if defined(__SSE2__)
    const __m128i multiplier = _mm_set1_epi64x(divisor.multiplier), shift = _mm_cvtsi32_si128(divisor.shift);
    auto quotients = [&](int at) {
      const __m128i plus = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + at + r + 1));
      const __m128i minus = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + at - r));
      return Reciprocal::Divide(_mm_sub_epi32(plus, minus), multiplier, shift);
    };
    for (; x + 16 <= outer; x += 16) {
      const __m128i low = _mm_packs_epi32(quotients(x), quotients(x + 4));
      const __m128i high = _mm_packs_epi32(quotients(x + 8), quotients(x + 12));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
    }
#endif
    for (; x < outer; ++x) out[x] = uint8_t(divisor.Divide(uint32_t(prefix[x + r + 1] - prefix[x - r])));
  }
  cut(outer, w);
}

// Divisors 1 / width of the cut windows at every x.
std::vector<double> InverseWidths(int w, int r) {
  std::vector<double> inverse(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) inverse[x] = 1.0 / (std::min(w - 1, x + r) - std::max(0, x - r) + 1);
  return inverse;
}

// col += entering - leaving, each entry of a row (either row may be absent).
CLIENTENGINE_VECTOR_CLONES
void MoveColumns(int32_t* __restrict col, const uint8_t* __restrict entering, const uint8_t* __restrict leaving, int w) {
  if (entering && leaving)
    for (int x = 0; x < w; ++x) col[x] += entering[x] - leaving[x];
  else if (entering)
    for (int x = 0; x < w; ++x) col[x] += entering[x];
  else if (leaving)
    for (int x = 0; x < w; ++x) col[x] -= leaving[x];
}

CLIENTENGINE_VECTOR_CLONES
void Difference(const int32_t* __restrict a, const int32_t* __restrict b, int32_t* __restrict out, int count) {
  for (int x = 0; x < count; ++x) out[x] = a[x] - b[x];
}

#if defined(CLIENTENGINE_HAVE_AVX2)
// A row of the summed-area table, out[x + 1] = above[x + 1] + in[0] + ... +
// in[x], eight at a time while they last; returns the first x not done and
// leaves the sum of in before it in `running`.
CLIENTENGINE_AVX2 int IntegralRowAvx2(const uint8_t* in, const int32_t* above, int32_t* out, int width,
                                      int32_t& running) {
  __m256i carry = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i sums = RunningSums(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x))), carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 1),
                        _mm256_add_epi32(sums, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + x + 1))));
  }
  running = _mm_cvtsi128_si32(_mm256_castsi256_si128(carry));
  return x;
}
#endif

}  // namespace

WindowColumns::WindowColumns(const Image& src, int radius)
    : src_(src), radius_(radius), columns_(src.width, 0), prefix_(src.width + 1) {
  for (int y = 0; y < radius && y < src.height; ++y) {
    const uint8_t* row = src.row(y);
    for (int x = 0; x < src.width; ++x) columns_[x] += row[x];
  }
}

const int32_t* WindowColumns::Prefix(int y) {
  const int w = src_.width, h = src_.height, r = radius_;
  int32_t* col = columns_.data();
  // The row entering the window and the row leaving it.
  const uint8_t* entering = y + r < h ? src_.row(y + r) : nullptr;
  const uint8_t* leaving = y - r - 1 >= 0 ? src_.row(y - r - 1) : nullptr;
  MoveColumns(col, entering, leaving, w);
  PrefixSums(col, w, prefix_.data());
  return prefix_.data();
}

WindowMeanRows::WindowMeanRows(const Image& src, int radius)
    : columns_(src, radius),
      width_(src.width),
      radius_(radius),
      inverseWidths_(InverseWidths(src.width, radius)),
      out_(src.width) {}

const uint8_t* WindowMeanRows::Row(int y) {
  MeansFromPrefix(columns_.Prefix(y), width_, radius_, columns_.Rows(y), inverseWidths_.data(), out_.data());
  return out_.data();
}

IntegralImage::IntegralImage(const Image& src)
    : width(src.width), height(src.height), sums_(TakeBuffer<int32_t>(size_t(src.width + 1) * (src.height + 1))) {
  std::fill_n(sums_.begin(), width + 1, 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src.row(y);
    const int32_t* above = Row(y);
    int32_t* out = sums_.data() + size_t(y + 1) * (width + 1);
    out[0] = 0;
    int x = 0;
    int32_t running = 0;
#if defined(CLIENTENGINE_HAVE_AVX2)
    if (Avx2Here()) x = IntegralRowAvx2(in, above, out, width, running);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi32(running);
    for (; x + 4 <= width; x += 4) {
      int32_t four;
      std::memcpy(&four, in + x, 4);
      __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
      v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi32(v, carry);
      carry = _mm_shuffle_epi32(v, 0xFF);
      const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x + 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 1), _mm_add_epi32(v, up));
    }
    running = _mm_cvtsi128_si32(carry);
#endif
    for (; x < width; ++x) out[x + 1] = above[x + 1] + (running += in[x]);
  }
}

IntegralImage::~IntegralImage() { GiveBuffer(std::move(sums_)); }

IntegralMeanRows::IntegralMeanRows(const IntegralImage& sums, int radius)
    : sums_(sums), radius_(radius), inverseWidths_(InverseWidths(sums.width, radius)), strip_(sums.width + 1),
      out_(sums.width) {}

const uint8_t* IntegralMeanRows::Row(int y) {
  const int top = std::max(0, y - radius_), bottom = std::min(sums_.height, y + radius_ + 1);
  const int32_t *low = sums_.Row(bottom), *high = sums_.Row(top);
  int32_t* strip = strip_.data();
  const int w = sums_.width;
  Difference(low, high, strip, w + 1);
  MeansFromPrefix(strip, sums_.width, radius_, bottom - top, inverseWidths_.data(), out_.data());
  return out_.data();
}

}  // namespace clientengine
