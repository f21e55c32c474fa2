#include "oriented_means.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "buffer_store.h"

namespace clientengine {

// A kernel as pairs of terms for the 16-bit multiply-add: term 0 is the centre
// pixel, every further term the sum of the two pixels at offsets plus and
// minus. A term of weight 0 pads an odd count.
struct OrientedMeanRows::Terms {
  static constexpr int kMaxTerms = kMaxTaps + 2, kMaxPairs = kMaxTerms / 2;
  alignas(16) int16_t weight[kMaxPairs][8];  // the pair's two weights, four times
  ptrdiff_t plus[kMaxTerms] = {}, minus[kMaxTerms] = {};
  int8_t dx[kMaxTerms] = {}, dy[kMaxTerms] = {};
  int pairs = 0;
  int reachX = 0, reachY = 0;
  uint32_t bias = 0;
  Reciprocal divisor;

  void Set(int centre, int taps, const int* dy, const int* dx, const int* weights, int stride) {
    int w[kMaxTerms] = {centre};
    for (int t = 0; t < taps; ++t) {
      plus[t + 1] = dy[t] * stride + dx[t], minus[t + 1] = -plus[t + 1];
      this->dx[t + 1] = int8_t(dx[t]), this->dy[t + 1] = int8_t(dy[t]);
      w[t + 1] = weights[t];
      assert(weights[t] >= 0 && weights[t] < 32768);
      reachX = std::max(reachX, std::abs(dx[t])), reachY = std::max(reachY, std::abs(dy[t]));
    }
    pairs = (taps + 2) / 2;
    for (int j = 0; j < pairs; ++j)
      for (int l = 0; l < 4; ++l) weight[j][2 * l] = int16_t(w[2 * j]), weight[j][2 * l + 1] = int16_t(w[2 * j + 1]);
  }

  int Weight(int term) const { return weight[term / 2][term % 2]; }

  // The weighted sum at one pixel; taps outside the image add nothing.
  uint32_t Sum(const int16_t* p) const {
    uint32_t sum = 0;
    for (int j = 0; j < pairs; ++j) {
      const int first = j == 0 ? p[0] : p[plus[2 * j]] + p[minus[2 * j]];
      const int second = p[plus[2 * j + 1]] + p[minus[2 * j + 1]];
      sum += uint32_t(weight[j][0] * first + weight[j][1] * second);
    }
    return sum;
  }
  // The kernel mean at one pixel whose taps all lie inside the image.
  uint8_t Mean(const int16_t* p) const { return uint8_t(divisor.Divide(Sum(p) + bias)); }
};

OrientedMeanRows::OrientedMeanRows(const Image& src)
    : width_(src.width),
      height_(src.height),
      stride_((kPadX + src.width + 2 * kLanes + 7) / 8 * 8),
      padded_(TakeBuffer<int16_t>(size_t(stride_) * (src.height + 2 * kPadY))),
      kernels_(size_t(src.width + kLanes - 1) / kLanes * kLanes, kKeepPixel),
      insideColumn_(size_t(src.width + 2 * kPadX), 0),
      insideRow_(size_t(src.height + 2 * kPadY), 0),
      terms_(kBoxKernel + 1) {
  std::fill_n(insideColumn_.begin() + kPadX, width_, 1);
  std::fill_n(insideRow_.begin() + kPadY, height_, 1);
  // The image inside a border of zeros.
  int16_t* rows = padded_.data();
  std::fill_n(rows, size_t(stride_) * kPadY, 0);
  std::fill_n(rows + size_t(height_ + kPadY) * stride_, size_t(stride_) * kPadY, 0);
  for (int y = 0; y < height_; ++y) {
    int16_t* row = rows + size_t(y + kPadY) * stride_;
    std::fill_n(row, kPadX, 0);
    std::copy_n(src.row(y), width_, row + kPadX);
    std::fill(row + kPadX + width_, row + stride_, 0);
  }
  for (int o = 0; o < kBoxKernel; ++o) {
    const LineKernel& k = KernelFor(o);
    Terms& t = terms_[o];
    t.Set(k.centre, k.taps, k.dy, k.dx, k.weight, stride_);
    t.bias = kLineMeanBias, t.divisor = kLineMeanDivisor;
  }
  static constexpr int kBoxDy[] = {0, 1, 1, 1}, kBoxDx[] = {1, -1, 0, 1}, kOnes[] = {1, 1, 1, 1};
  Terms& box = terms_[kBoxKernel];
  box.Set(1, 4, kBoxDy, kBoxDx, kOnes, stride_);
  box.divisor = kBoxMeanDivisor;
}

OrientedMeanRows::~OrientedMeanRows() { GiveBuffer(std::move(padded_)); }

bool OrientedMeanRows::Fits(int kernel, int x, int y) const {
  const Terms& t = terms_[kernel];
  return x >= t.reachX && x < width_ - t.reachX && y >= t.reachY && y < height_ - t.reachY;
}

uint8_t OrientedMeanRows::BorderMean(int kernel, int x, int y) const {
  // The image is bordered by zeros: the sum holds the taps inside; their
  // weights are counted apart.
  const Terms& t = terms_[kernel];
  const uint32_t sum = t.Sum(At(x, y));
  const uint8_t *column = insideColumn_.data() + kPadX + x, *row = insideRow_.data() + kPadY + y;
  uint32_t weights = uint32_t(t.Weight(0));
  for (int term = 1; term < 2 * t.pairs; ++term) {
    const int dx = t.dx[term], dy = t.dy[term];
    weights += uint32_t(t.Weight(term)) * uint32_t((column[dx] & row[dy]) + (column[-dx] & row[-dy]));
  }
  return uint8_t(kernel == kBoxKernel ? sum / weights : (sum + weights / 2) / weights);
}

bool OrientedMeanRows::PortableRow(int y, uint8_t* out) {
  bool changed = false;
  for (int x = 0; x < width_; ++x) {
    const int kernel = kernels_[x];
    if (kernel == kKeepPixel) continue;
    const uint8_t v = Fits(kernel, x, y) ? terms_[kernel].Mean(At(x, y)) : BorderMean(kernel, x, y);
    changed |= out[x] != v;
    out[x] = v;
  }
  return changed;
}

#if defined(__SSE2__)
namespace {

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i PairSum(const int16_t* p, ptrdiff_t plus, ptrdiff_t minus) {
  return _mm_add_epi16(Load(p + plus), Load(p + minus));
}

}  // namespace

bool OrientedMeanRows::Row(int y, uint8_t* out) {
  const int w = width_;
  const bool edgeRow = y < kKernelReach || y >= height_ - kKernelReach;
  const __m128i keep = _mm_set1_epi8(char(kKeepPixel));
  bool changed = false;
  for (int x0 = 0; x0 < w; x0 += kLanes) {
    const __m128i kernels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kernels_.data() + x0));
    int todo = ~_mm_movemask_epi8(_mm_cmpeq_epi8(kernels, keep)) & 0xFF;
    if (!todo) continue;
    // The eight pixels stay in registers; the last chunk of a row goes through
    // a buffer.
    const int lanes = std::min(kLanes, w - x0);
    uint8_t partial[kLanes] = {};
    uint8_t* at = lanes == kLanes ? out + x0 : partial;
    if (lanes < kLanes) std::memcpy(partial, out + x0, size_t(lanes));
    uint64_t oldBytes;
    std::memcpy(&oldBytes, at, kLanes);
    const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
    __m128i result = old;
    const int16_t* p = At(x0, y);
    // Lanes with taps outside the image are computed one by one afterwards.
    int border = 0;
    if (edgeRow || x0 < kKernelReach || x0 + kLanes > w - kKernelReach)
      for (int l = 0; l < lanes; ++l) {
        const int kernel = kernels_[x0 + l];
        if (kernel != kKeepPixel && !Fits(kernel, x0 + l, y)) border |= 1 << l;
      }
    todo &= ~border;
    while (todo) {
      const int lane = std::countr_zero(unsigned(todo)), kernel = kernels_[x0 + lane];
      const __m128i same = _mm_cmpeq_epi8(kernels, _mm_set1_epi8(char(kernel)));
      todo &= ~_mm_movemask_epi8(same);
      const Terms& t = terms_[kernel];
      __m128i first = Load(p), second = PairSum(p, t.plus[1], t.minus[1]);
      __m128i weight = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[0]));
      __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weight);
      __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weight);
      for (int j = 1; j < t.pairs; ++j) {
        first = PairSum(p, t.plus[2 * j], t.minus[2 * j]), second = PairSum(p, t.plus[2 * j + 1], t.minus[2 * j + 1]);
        weight = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[j]));
        low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weight));
        high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weight));
      }
      const __m128i bias = _mm_set1_epi32(int(t.bias)), multiplier = _mm_set1_epi64x(t.divisor.multiplier),
                    shift = _mm_cvtsi32_si128(t.divisor.shift);
      const __m128i words = _mm_packs_epi32(Reciprocal::Divide(_mm_add_epi32(low, bias), multiplier, shift),
                                            Reciprocal::Divide(_mm_add_epi32(high, bias), multiplier, shift));
      const __m128i means = _mm_packus_epi16(words, words);
      result = _mm_or_si128(_mm_and_si128(same, means), _mm_andnot_si128(same, result));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), result);
    changed |= (~_mm_movemask_epi8(_mm_cmpeq_epi8(result, old)) & 0xFF & ~border) != 0;
    for (int left = border; left; left &= left - 1) {
      const int lane = std::countr_zero(unsigned(left)), kernel = kernels_[x0 + lane];
      const uint8_t v = BorderMean(kernel, x0 + lane, y);
      changed |= v != uint8_t(oldBytes >> 8 * lane);
      at[lane] = v;
    }
    if (lanes < kLanes) std::memcpy(out + x0, partial, size_t(lanes));
  }
  return changed;
}
#else
bool OrientedMeanRows::Row(int y, uint8_t* out) { return PortableRow(y, out); }
#endif

}  // namespace clientengine
