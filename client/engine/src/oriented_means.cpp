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
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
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
      stride_((kPadX + src.width + 2 * kWideLanes + 7) / 8 * 8),
      padded_(TakeBuffer<int16_t>(size_t(stride_) * (src.height + 2 * kPadY))),
      kernels_(size_t(src.width + kWideLanes - 1) / kWideLanes * kWideLanes, kKeepPixel),
      insideColumn_(size_t(src.width + 2 * kPadX), 0),
      insideRow_(size_t(src.height + 2 * kPadY), 0),
      terms_(kBoxKernel + 1),
      borderWeights_(std::min(width_, height_) >= kBandPlaces ? BorderWeights() : nullptr) {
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
  for (int kernel = 0; kernel <= kBoxKernel; ++kernel) SetKernel(terms_[kernel], kernel, stride_);
}

void OrientedMeanRows::SetKernel(Terms& t, int kernel, int stride) {
  if (kernel == kBoxKernel) {
    static constexpr int kBoxDy[] = {0, 1, 1, 1}, kBoxDx[] = {1, -1, 0, 1}, kOnes[] = {1, 1, 1, 1};
    t.Set(1, 4, kBoxDy, kBoxDx, kOnes, stride);
    t.divisor = kBoxMeanDivisor;
    return;
  }
  const LineKernel& k = KernelFor(kernel);
  t.Set(k.centre, k.taps, k.dy, k.dx, k.weight, stride);
  t.bias = kLineMeanBias, t.divisor = kLineMeanDivisor;
}

// The weights of the taps inside the image; column and row flag the columns and
// rows inside around the pixel.
uint32_t OrientedMeanRows::InsideWeights(const Terms& t, const uint8_t* column, const uint8_t* row) {
  uint32_t weights = uint32_t(t.Weight(0));
  for (int term = 1; term < 2 * t.pairs; ++term) {
    const int dx = t.dx[term], dy = t.dy[term];
    weights += uint32_t(t.Weight(term)) * uint32_t((column[dx] & row[dy]) + (column[-dx] & row[-dy]));
  }
  return weights;
}

// In an image at least 2 x kKernelReach + 1 wide and high, the taps inside
// depend only on the kernel and on where the pixel lies in the border band of
// each axis: a place 0 .. kKernelReach - 1 from the near edge, kKernelReach
// away from both, or kKernelReach + 1 .. 2 x kKernelReach for 1 .. kKernelReach
// from the far edge (counted back). The weights of every kernel and pair of
// places, built once.
const uint32_t* OrientedMeanRows::BorderWeights() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> weights(size_t(kBoxKernel + 1) * kBandPlaces * kBandPlaces);
    // The inside flags of the offsets -kKernelReach .. kKernelReach at a place.
    uint8_t inside[kBandPlaces][kBandPlaces];
    for (int place = 0; place < kBandPlaces; ++place)
      for (int d = -kKernelReach; d <= kKernelReach; ++d)
        inside[place][d + kKernelReach] = place < kKernelReach   ? place + d >= 0
                                          : place > kKernelReach ? d <= 2 * kKernelReach - place
                                                                 : 1;
    Terms t;
    for (int kernel = 0; kernel <= kBoxKernel; ++kernel) {
      t = Terms();
      SetKernel(t, kernel, 0);
      for (int py = 0; py < kBandPlaces; ++py)
        for (int px = 0; px < kBandPlaces; ++px)
          weights[(size_t(kernel) * kBandPlaces + py) * kBandPlaces + px] =
              InsideWeights(t, inside[px] + kKernelReach, inside[py] + kKernelReach);
    }
    return weights;
  }();
  return table.data();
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
  uint32_t weights;
  if (borderWeights_) {
    auto place = [](int v, int size) {
      return v < kKernelReach ? v : v >= size - kKernelReach ? 2 * kKernelReach + 1 - (size - v) : kKernelReach;
    };
    weights = borderWeights_[(size_t(kernel) * kBandPlaces + place(y, height_)) * kBandPlaces + place(x, width_)];
  } else {
    weights = InsideWeights(t, insideColumn_.data() + kPadX + x, insideRow_.data() + kPadY + y);
  }
  return uint8_t(kernel == kBoxKernel ? sum / weights : (sum + weights / 2) / weights);
}

// The lanes from x0 on (count of them) whose kernels reach outside the image;
// only chunks near the border have any.
int OrientedMeanRows::BorderLanes(int x0, int count, int y) const {
  int border = 0;
  for (int l = 0; l < count; ++l) {
    const int kernel = kernels_[x0 + l];
    if (kernel != kKeepPixel && !Fits(kernel, x0 + l, y)) border |= 1 << l;
  }
  return border;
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
// The means of a chunk of pixels, eight or sixteen: every distinct kernel among
// them is computed for the whole chunk by Ops::Means and kept in the lanes that
// have it. Lane bytes are held in the low part of an SSE2 register.
template <typename Ops>
inline bool OrientedMeanRows::ChunkedRow(int y, uint8_t* out) {
  constexpr int kChunk = Ops::kLanes, kAll = (1 << kChunk) - 1;
  const int w = width_;
  const bool nearEdge = y < kKernelReach || y >= height_ - kKernelReach;
  const __m128i keep = _mm_set1_epi8(char(kKeepPixel));
  bool changed = false;
  for (int x0 = 0; x0 < w; x0 += kChunk) {
    const __m128i kernels = Ops::LoadBytes(kernels_.data() + x0);
    int todo = ~_mm_movemask_epi8(_mm_cmpeq_epi8(kernels, keep)) & kAll;
    if (!todo) continue;
    // The pixels stay in registers; the last chunk of a row goes through a
    // buffer.
    const int lanes = std::min(kChunk, w - x0);
    uint8_t partial[kChunk] = {}, oldBytes[kChunk];
    uint8_t* at = lanes == kChunk ? out + x0 : partial;
    if (lanes < kChunk) std::memcpy(partial, out + x0, size_t(lanes));
    std::memcpy(oldBytes, at, kChunk);
    const __m128i old = Ops::LoadBytes(at);
    __m128i result = old;
    const int16_t* p = At(x0, y);
    // Lanes with taps outside the image are computed one by one afterwards.
    const int border = nearEdge || x0 < kKernelReach || x0 + lanes > w - kKernelReach ? BorderLanes(x0, lanes, y) : 0;
    todo &= ~border;
    while (todo) {
      const int lane = std::countr_zero(unsigned(todo)), kernel = kernels_[x0 + lane];
      const __m128i same = _mm_cmpeq_epi8(kernels, _mm_set1_epi8(char(kernel)));
      todo &= ~_mm_movemask_epi8(same);
      const __m128i means = Ops::Means(terms_[kernel], p);
      result = _mm_or_si128(_mm_and_si128(same, means), _mm_andnot_si128(same, result));
    }
    Ops::StoreBytes(at, result);
    changed |= (~_mm_movemask_epi8(_mm_cmpeq_epi8(result, old)) & kAll & ~border) != 0;
    for (int left = border; left; left &= left - 1) {
      const int lane = std::countr_zero(unsigned(left)), kernel = kernels_[x0 + lane];
      const uint8_t v = BorderMean(kernel, x0 + lane, y);
      changed |= v != oldBytes[lane];
      at[lane] = v;
    }
    if (lanes < kChunk) std::memcpy(out + x0, partial, size_t(lanes));
  }
  return changed;
}

// A kernel as sums of pairs of 16-bit terms times their pair of weights (one
// multiply-add), then the rounding bias and the division.
struct OrientedMeanRows::Sse2Ops {
  static constexpr int kLanes = 8;
  static __m128i LoadBytes(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
  static void StoreBytes(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
  static __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static __m128i PairSum(const int16_t* p, ptrdiff_t plus, ptrdiff_t minus) {
    return _mm_add_epi16(Load(p + plus), Load(p + minus));
  }
  static __m128i Means(const Terms& t, const int16_t* p) {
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
    return _mm_packus_epi16(words, words);
  }
};

__attribute__((flatten)) bool OrientedMeanRows::Sse2Row(int y, uint8_t* out) { return ChunkedRow<Sse2Ops>(y, out); }
#else
bool OrientedMeanRows::Sse2Row(int y, uint8_t* out) { return PortableRow(y, out); }
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define CLIENTENGINE_HAVE_AVX2_ROW 1
// AVX2 code only in the functions that carry this attribute (GCC and Clang
// alike); the rest of the file stays plain x86-64.
#define CLIENTENGINE_AVX2 __attribute__((target("avx2")))
// As Sse2Ops, sixteen pixels at a time. The 256-bit unpacks, multiply-adds and
// packs work within each 128-bit half, so the halves hold pixels 0..7 and
// 8..15 throughout, in order after the pack to words.
struct OrientedMeanRows::Avx2Ops {
  static constexpr int kLanes = 16;
  CLIENTENGINE_AVX2 static __m128i LoadBytes(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  CLIENTENGINE_AVX2 static void StoreBytes(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  CLIENTENGINE_AVX2 static __m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  CLIENTENGINE_AVX2 static __m256i PairSum(const int16_t* p, ptrdiff_t plus, ptrdiff_t minus) {
    return _mm256_add_epi16(Load(p + plus), Load(p + minus));
  }
  CLIENTENGINE_AVX2 static __m256i Weight(const Terms& t, int pair) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[pair])));
  }
  // Reciprocal::Divide of eight lanes.
  CLIENTENGINE_AVX2 static __m256i Divide(__m256i n, __m256i multiplier, __m128i shift) {
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, multiplier), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), multiplier), shift);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  }
  CLIENTENGINE_AVX2 static __m128i Means(const Terms& t, const int16_t* p) {
    __m256i first = Load(p), second = PairSum(p, t.plus[1], t.minus[1]), weight = Weight(t, 0);
    __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi16(first, second), weight);
    __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi16(first, second), weight);
    for (int j = 1; j < t.pairs; ++j) {
      first = PairSum(p, t.plus[2 * j], t.minus[2 * j]), second = PairSum(p, t.plus[2 * j + 1], t.minus[2 * j + 1]);
      weight = Weight(t, j);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(first, second), weight));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(first, second), weight));
    }
    const __m256i bias = _mm256_set1_epi32(int(t.bias)), multiplier = _mm256_set1_epi64x(t.divisor.multiplier);
    const __m128i shift = _mm_cvtsi32_si128(t.divisor.shift);
    const __m256i words = _mm256_packs_epi32(Divide(_mm256_add_epi32(low, bias), multiplier, shift),
                                             Divide(_mm256_add_epi32(high, bias), multiplier, shift));
    // Bytes 0..7 in the low quarter, 8..15 in the third.
    const __m256i bytes = _mm256_packus_epi16(words, words);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08));
  }
};

// Flattened, so that the chunk loop and the AVX2 means are built as AVX2 code
// in one function.
__attribute__((flatten)) CLIENTENGINE_AVX2 bool OrientedMeanRows::Avx2Row(int y, uint8_t* out) { return ChunkedRow<Avx2Ops>(y, out); }
#else
bool OrientedMeanRows::Avx2Row(int y, uint8_t* out) { return Sse2Row(y, out); }
#endif

bool OrientedMeanRows::Supports(Code code) {
#if defined(CLIENTENGINE_HAVE_AVX2_ROW)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return code != Code::kAvx2 || avx2;
#else
  return code != Code::kAvx2;
#endif
}

bool OrientedMeanRows::RowWith(Code code, int y, uint8_t* out) {
  assert(Supports(code));
  switch (code) {
    case Code::kPortable: return PortableRow(y, out);
    case Code::kSse2: return Sse2Row(y, out);
    case Code::kAvx2: return Avx2Row(y, out);
  }
  return false;
}

bool OrientedMeanRows::Row(int y, uint8_t* out) {
  static const bool avx2 = Supports(Code::kAvx2);
  return avx2 ? Avx2Row(y, out) : Sse2Row(y, out);
}

}  // namespace clientengine
