#include "window_means.h"

#include <algorithm>

#include "reciprocal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace clientengine {
namespace {

// sum / count rounded down, as sum x (1 / rows) x (1 / columns): the product is
// within 1e-12 of the quotient, and a quotient that is not whole lies at least
// 1 / count (count below 2^17) under the next integer, so a nudge of 1e-9 makes
// the truncation exact.
constexpr double kNudge = 1e-9;

// prefix[0] = 0 and prefix[x + 1] = column[0] + ... + column[x].
void PrefixSums(const int32_t* column, int w, int32_t* prefix) {
  int x = 0;
  int32_t running = 0;
  prefix[0] = 0;
#if defined(__SSE2__)
  // Four at a time: each lane adds the lanes before it, then the running sum.
  __m128i carry = _mm_setzero_si128();
  for (; x + 4 <= w; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + x));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + x + 1), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
  }
  running = x ? prefix[x] : 0;
#endif
  for (; x < w; ++x) prefix[x + 1] = running += column[x];
}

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
  if (entering && leaving)
    for (int x = 0; x < w; ++x) col[x] += entering[x] - leaving[x];
  else if (entering)
    for (int x = 0; x < w; ++x) col[x] += entering[x];
  else if (leaving)
    for (int x = 0; x < w; ++x) col[x] -= leaving[x];
  PrefixSums(col, w, prefix_.data());
  return prefix_.data();
}

WindowMeanRows::WindowMeanRows(const Image& src, int radius)
    : columns_(src, radius), width_(src.width), radius_(radius), inverseWidths_(src.width), out_(src.width) {
  for (int x = 0; x < src.width; ++x)
    inverseWidths_[x] = 1.0 / (std::min(src.width - 1, x + radius) - std::max(0, x - radius) + 1);
}

const uint8_t* WindowMeanRows::Row(int y) {
  const int w = width_, r = radius_;
  // Near the left and right edges the window is cut and divided by its own
  // count; in between it slides whole and the count is the same for the row.
  const int32_t* prefix = columns_.Prefix(y);
  const int rows = columns_.Rows(y);
  const double inverseRows = 1.0 / rows;
  const double* inverseWidth = inverseWidths_.data();
  uint8_t* out = out_.data();
  auto cut = [&](int x) {
    out[x] = uint8_t(int32_t(double(columns_.Sum(prefix, x)) * inverseRows * inverseWidth[x] + kNudge));
  };
  const int inner = std::min(w, r + 1), outer = std::max(inner, w - r);
  for (int x = 0; x < inner; ++x) cut(x);
  const int whole = rows * (2 * r + 1);
  if (whole == 1) {
    for (int x = inner; x < outer; ++x) out[x] = uint8_t(prefix[x + 1] - prefix[x]);
  } else {
    const Reciprocal divisor = Reciprocal::Of(uint32_t(whole));
    for (int x = inner; x < outer; ++x) out[x] = uint8_t(divisor.Divide(uint32_t(prefix[x + r + 1] - prefix[x - r])));
  }
  for (int x = outer; x < w; ++x) cut(x);
  return out;
}

}  // namespace clientengine
