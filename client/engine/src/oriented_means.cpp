#include "oriented_means.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "buffer_store.h"
#include "vector4.h"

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

// The line kernels by tap offset. Every kernel lists its taps in one half: dy
// < 0, or dy = 0 and dx < 0 (each used at plus and minus). Tap (dy, dx) there
// is numbered (dy + kKernelReach) x kSide + dx + kKernelReach; the centre
// comes after them, then a tap of weight 0 that pads an odd count.
struct OrientedMeanRows::TapTable {
  static constexpr int kSide = 2 * kKernelReach + 1, kCentre = kKernelReach * kSide + kKernelReach,
                       kPad = kCentre + 1, kTaps = kCentre + 2;
  // Runs of up to kSpan consecutive orientations share their taps.
  static constexpr int kSpan = 16, kRow = kBoxKernel + kSpan;
  // weight[tap x kRow + o]: the tap's weight in the line kernel of
  // orientation o mod 120 (0 where it has no such tap), so that any run lies
  // in one piece.
  alignas(32) int16_t weight[kTaps * kRow] = {};
  // The taps of the kernels of orientations first .. first + span - 1 (mod
  // 120): list[start .. start + count), the centre first, an even count.
  struct Run {
    uint32_t start;
    uint32_t count;
  } runs[kBoxKernel][kSpan];
  std::vector<uint8_t> list;

  static ptrdiff_t Offset(int tap, int stride) {
    return tap < kCentre ? ptrdiff_t(tap / kSide - kKernelReach) * stride + tap % kSide - kKernelReach : 0;
  }
};

const OrientedMeanRows::TapTable& OrientedMeanRows::Taps() {
  using T = TapTable;
  static const std::unique_ptr<const T> table = [] {
    auto t = std::make_unique<T>();
    for (int o = 0; o < T::kRow; ++o) {
      const LineKernel& k = KernelFor(o % kBoxKernel);
      t->weight[T::kCentre * T::kRow + o] = int16_t(k.centre);
      for (int i = 0; i < k.taps; ++i) {
        assert(k.dy[i] < 0 || (k.dy[i] == 0 && k.dx[i] < 0));
        t->weight[((k.dy[i] + kKernelReach) * T::kSide + k.dx[i] + kKernelReach) * T::kRow + o] = int16_t(k.weight[i]);
      }
    }
    for (int first = 0; first < kBoxKernel; ++first) {
      bool used[T::kCentre] = {};
      for (int span = 1; span <= T::kSpan; ++span) {
        for (int tap = 0; tap < T::kCentre; ++tap) used[tap] |= t->weight[tap * T::kRow + first + span - 1] != 0;
        T::Run& run = t->runs[first][span - 1];
        run.start = uint32_t(t->list.size());
        t->list.push_back(T::kCentre);
        for (int tap = 0; tap < T::kCentre; ++tap)
          if (used[tap]) t->list.push_back(uint8_t(tap));
        if ((t->list.size() - run.start) % 2) t->list.push_back(T::kPad);
        run.count = uint32_t(t->list.size() - run.start);
      }
    }
    return std::unique_ptr<const T>(std::move(t));
  }();
  return *table;
}

OrientedMeanRows::OrientedMeanRows(const Image& src)
    : width_(src.width),
      height_(src.height),
      stride_((kPadX + src.width + 2 * kWideLanes + 7) / 8 * 8),
      padded_(TakeBuffer<int16_t>(size_t(stride_) * (src.height + 2 * kPadY))),
      kernels_(size_t(src.width + kWideLanes - 1) / kWideLanes * kWideLanes, kKeepPixel),
      insideColumn_(size_t(src.width + 2 * kPadX), 0),
      insideRow_(size_t(src.height + 2 * kPadY), 0),
      terms_(kBoxKernel + 1),
      tapPlaces_(TapTable::kTaps),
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
  for (int tap = 0; tap < TapTable::kTaps; ++tap) {
    const ptrdiff_t offset = TapTable::Offset(tap, stride_);
    tapPlaces_[tap] = {offset, -offset, ptrdiff_t(tap) * TapTable::kRow};
  }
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
  // The image is bordered by zeros: the sum holds the taps inside.
  return BorderQuotient(kernel, terms_[kernel].Sum(At(x, y)), x, y);
}

uint8_t OrientedMeanRows::BorderQuotient(int kernel, uint32_t sum, int x, int y) const {
  // The weights of the taps inside, counted apart.
  const Terms& t = terms_[kernel];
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
    // Lanes within the kernels' reach of the border (whose taps may lie
    // outside the image) are divided by the weights of their taps inside
    // afterwards.
    int border = 0;
    if (nearEdge) {
      border = todo;
    } else if (x0 < kKernelReach || x0 + lanes > w - kKernelReach) {
      const int left = std::min(kKernelReach - x0, kChunk), right = std::max(w - kKernelReach - x0, 0);
      border = todo & ((left > 0 ? (1 << left) - 1 : 0) | (right < kChunk ? kAll & ~((1 << right) - 1) : 0));
    }
    todo &= ~border;
    // Lanes with line kernels (not the 3 x 3 mean) may be done together.
    const int line = todo & ~_mm_movemask_epi8(_mm_cmpeq_epi8(kernels, _mm_set1_epi8(char(kBoxKernel))));
    todo &= ~Ops::SharedTaps(*this, kernels_.data() + x0, kernels, line, p, result);
    while (todo) {
      const int lane = std::countr_zero(unsigned(todo)), kernel = kernels_[x0 + lane];
      const __m128i same = _mm_cmpeq_epi8(kernels, _mm_set1_epi8(char(kernel)));
      todo &= ~_mm_movemask_epi8(same);
      const __m128i means = Ops::Means(terms_[kernel], p);
      result = _mm_or_si128(_mm_and_si128(same, means), _mm_andnot_si128(same, result));
    }
    Ops::StoreBytes(at, result);
    changed |= (~_mm_movemask_epi8(_mm_cmpeq_epi8(result, old)) & kAll & ~border) != 0;
    // The sums of each kernel of the border lanes for the whole chunk (the
    // taps outside read the border of zeros).
    for (int left = border; left;) {
      const int kernel = kernels_[x0 + std::countr_zero(unsigned(left))];
      const int same = left & _mm_movemask_epi8(_mm_cmpeq_epi8(kernels, _mm_set1_epi8(char(kernel))));
      left &= ~same;
      alignas(32) uint32_t sums[kChunk];
      Ops::Sums(terms_[kernel], p, sums);
      for (int lanesOf = same; lanesOf; lanesOf &= lanesOf - 1) {
        const int lane = std::countr_zero(unsigned(lanesOf));
        const uint8_t v = BorderQuotient(kernel, sums[lane], x0 + lane, y);
        changed |= v != oldBytes[lane];
        at[lane] = v;
      }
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
  static int SharedTaps(const OrientedMeanRows&, const uint8_t*, __m128i, int, const int16_t*, __m128i&) { return 0; }
  // The weighted sums of pixels 0..3 into low, 4..7 into high.
  static void WeightedSums(const Terms& t, const int16_t* p, __m128i& low, __m128i& high) {
    __m128i first = Load(p), second = PairSum(p, t.plus[1], t.minus[1]);
    __m128i weight = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[0]));
    low = _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weight);
    high = _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weight);
    for (int j = 1; j < t.pairs; ++j) {
      first = PairSum(p, t.plus[2 * j], t.minus[2 * j]), second = PairSum(p, t.plus[2 * j + 1], t.minus[2 * j + 1]);
      weight = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[j]));
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weight));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weight));
    }
  }
  // The weighted sums of the eight pixels, in order.
  static void Sums(const Terms& t, const int16_t* p, uint32_t* out) {
    __m128i low, high;
    WeightedSums(t, p, low, high);
    _mm_store_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 4), high);
  }
  static __m128i Means(const Terms& t, const int16_t* p) {
    __m128i low, high;
    WeightedSums(t, p, low, high);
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

#if defined(CLIENTENGINE_HAVE_AVX2)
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
  // The weighted sums of pixels 0..3 and 8..11 into low, 4..7 and 12..15
  // into high.
  CLIENTENGINE_AVX2 static void WeightedSums(const Terms& t, const int16_t* p, __m256i& low, __m256i& high) {
    __m256i first = Load(p), second = PairSum(p, t.plus[1], t.minus[1]), weight = Weight(t, 0);
    low = _mm256_madd_epi16(_mm256_unpacklo_epi16(first, second), weight);
    high = _mm256_madd_epi16(_mm256_unpackhi_epi16(first, second), weight);
    for (int j = 1; j < t.pairs; ++j) {
      first = PairSum(p, t.plus[2 * j], t.minus[2 * j]), second = PairSum(p, t.plus[2 * j + 1], t.minus[2 * j + 1]);
      weight = Weight(t, j);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(first, second), weight));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(first, second), weight));
    }
  }
  // The weighted sums of the sixteen pixels, in order.
  CLIENTENGINE_AVX2 static void Sums(const Terms& t, const int16_t* p, uint32_t* out) {
    __m256i low, high;
    WeightedSums(t, p, low, high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(low, high, 0x31));
  }
  CLIENTENGINE_AVX2 static __m128i Means(const Terms& t, const int16_t* p) {
    __m256i low, high;
    WeightedSums(t, p, low, high);
    return Quotients(low, high, t.bias, t.divisor);
  }
  // The bytes (sum + bias) / divisor of the sums of pixels 0..3 and 8..11 in
  // low, 4..7 and 12..15 in high.
  CLIENTENGINE_AVX2 static __m128i Quotients(__m256i low, __m256i high, uint32_t bias, Reciprocal divisor) {
    const __m256i b = _mm256_set1_epi32(int(bias)), multiplier = _mm256_set1_epi64x(divisor.multiplier);
    const __m128i shift = _mm_cvtsi32_si128(divisor.shift);
    const __m256i words = _mm256_packs_epi32(Reciprocal::Divide(_mm256_add_epi32(low, b), multiplier, shift),
                                             Reciprocal::Divide(_mm256_add_epi32(high, b), multiplier, shift));
    // Bytes 0..7 in the low quarter, 8..15 in the third.
    const __m256i bytes = _mm256_packus_epi16(words, words);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08));
  }

  // The weights of one tap for the sixteen lanes: the table row from the run's
  // first orientation on, looked up by each lane's place in the run (control:
  // the byte pair of that 16-bit entry). A run of up to eight orientations
  // lies in one 16-byte piece of the row; a longer one in two, where the
  // controls select the first piece's places 0..7 (control + 0x70 saturated
  // sets the top bit, which gives 0, for places 8..15) and the second's 8..15
  // (control - 16 sets it for places 0..7).
  CLIENTENGINE_AVX2 static __m256i Piece(const int16_t* row) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
  }
  template <bool kTwoPieces>
  CLIENTENGINE_AVX2 static __m256i TapWeights(const int16_t* row, __m256i first, __m256i second) {
    if (!kTwoPieces) return _mm256_shuffle_epi8(Piece(row), first);
    return _mm256_or_si256(_mm256_shuffle_epi8(Piece(row), first), _mm256_shuffle_epi8(Piece(row + 8), second));
  }
  // Two terms of sixteen lanes, the data da and db with the weights wa and wb,
  // added to the sums of pixels 0..3 and 8..11 (low), 4..7 and 12..15 (high).
  CLIENTENGINE_AVX2 static void Add(__m256i& low, __m256i& high, __m256i da, __m256i db, __m256i wa, __m256i wb) {
    low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(da, db), _mm256_unpacklo_epi16(wa, wb)));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(da, db), _mm256_unpackhi_epi16(wa, wb)));
  }
  // The means of the taps list[0 .. count) (the centre first, pairs of taps
  // after it), each lane with its own weights.
  template <bool kTwoPieces>
  CLIENTENGINE_AVX2 static __m128i RunMeans(const uint8_t* list, int count, const TapPlace* places,
                                            const int16_t* weights, const int16_t* p, __m256i first,
                                            __m256i second) {
    __m256i low = _mm256_setzero_si256(), high = low;
    // The centre once, paired with the first tap.
    const TapPlace& c = places[list[0]];
    const TapPlace& t = places[list[1]];
    Add(low, high, Load(p), PairSum(p, t.plus, t.minus), TapWeights<kTwoPieces>(weights + c.weights, first, second),
        TapWeights<kTwoPieces>(weights + t.weights, first, second));
    for (int i = 2; i < count; i += 2) {
      const TapPlace& a = places[list[i]];
      const TapPlace& b = places[list[i + 1]];
      Add(low, high, PairSum(p, a.plus, a.minus), PairSum(p, b.plus, b.minus),
          TapWeights<kTwoPieces>(weights + a.weights, first, second),
          TapWeights<kTwoPieces>(weights + b.weights, first, second));
    }
    return Quotients(low, high, kLineMeanBias, kLineMeanDivisor);
  }
  // Whether the lanes (bits) hold at least three runs of one kernel: then
  // every tap of their kernels summed once for the chunk and weighted per lane
  // costs less than the kernels computed apart.
  CLIENTENGINE_AVX2 static bool Worth(int lanes, int differs) {
    return std::popcount(unsigned(lanes & (differs | ~(lanes << 1)))) >= 3;
  }
  // The line lanes (bits of `line`) of a chunk whose orientations lie within
  // kSpan consecutive ones from the least of them, when Worth doing together:
  // writes their means into result and returns them (0: nothing done). The
  // other lanes are left to the kernels computed apart.
  CLIENTENGINE_AVX2 static int SharedTaps(const OrientedMeanRows& rows, const uint8_t* kernels, __m128i k, int line,
                                          const int16_t* p, __m128i& result) {
    const int differs = ~_mm_movemask_epi8(_mm_cmpeq_epi8(k, _mm_slli_si128(k, 1)));
    if (!Worth(line, differs)) return 0;
    const int first = kernels[std::countr_zero(unsigned(line))];
    // The line lanes as bytes of all ones.
    const __m128i bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i spread = _mm_shuffle_epi8(_mm_set1_epi16(short(line)), _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    __m128i lineBytes = _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
    // Each line lane's orientation less the first's, folded into -60 .. 59; 0
    // in the other lanes.
    __m128i d = _mm_sub_epi8(k, _mm_set1_epi8(char(first)));
    d = _mm_add_epi8(d, _mm_and_si128(_mm_cmplt_epi8(d, _mm_set1_epi8(-60)), _mm_set1_epi8(120)));
    d = _mm_sub_epi8(d, _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(59)), _mm_set1_epi8(120)));
    d = _mm_and_si128(d, lineBytes);
    __m128i lo = _mm_min_epi8(d, _mm_srli_si128(d, 8)), hi = _mm_max_epi8(d, _mm_srli_si128(d, 8));
    lo = _mm_min_epi8(lo, _mm_srli_si128(lo, 4)), hi = _mm_max_epi8(hi, _mm_srli_si128(hi, 4));
    lo = _mm_min_epi8(lo, _mm_srli_si128(lo, 2)), hi = _mm_max_epi8(hi, _mm_srli_si128(hi, 2));
    lo = _mm_min_epi8(lo, _mm_srli_si128(lo, 1)), hi = _mm_max_epi8(hi, _mm_srli_si128(hi, 1));
    const int least = int8_t(_mm_cvtsi128_si32(lo));
    int span = int8_t(_mm_cvtsi128_si32(hi)) - least + 1, done = line;
    // Each lane's place in the run (0 .. 119).
    const __m128i places = _mm_sub_epi8(d, _mm_set1_epi8(char(least)));
    if (span > TapTable::kSpan) {
      lineBytes = _mm_and_si128(lineBytes, _mm_cmplt_epi8(places, _mm_set1_epi8(TapTable::kSpan)));
      done = _mm_movemask_epi8(lineBytes), span = TapTable::kSpan;
      if (!Worth(done, differs)) return 0;
    }
    const int base = first + least < 0 ? first + least + kBoxKernel : first + least;
    // The control bytes of each lane's 16-bit weight (those of places beyond
    // the run select nothing useful; their lanes are not kept).
    const __m256i place = _mm256_cvtepu8_epi16(places);
    const __m256i control = _mm256_add_epi16(_mm256_mullo_epi16(place, _mm256_set1_epi16(0x0202)), _mm256_set1_epi16(0x0100));
    const TapTable& taps = Taps();
    const TapTable::Run run = taps.runs[base][span - 1];
    const uint8_t* list = taps.list.data() + run.start;
    const int16_t* weights = taps.weight + base;
    const __m128i means =
        span <= 8 ? RunMeans<false>(list, int(run.count), rows.tapPlaces_.data(), weights, p, control, control)
                  : RunMeans<true>(list, int(run.count), rows.tapPlaces_.data(), weights, p,
                                   _mm256_adds_epu8(control, _mm256_set1_epi8(0x70)),
                                   _mm256_sub_epi8(control, _mm256_set1_epi8(16)));
    result = _mm_blendv_epi8(result, means, lineBytes);
    return done;
  }
};

// Flattened, so that the chunk loop and the AVX2 means are built as AVX2 code
// in one function.
__attribute__((flatten)) CLIENTENGINE_AVX2 bool OrientedMeanRows::Avx2Row(int y, uint8_t* out) { return ChunkedRow<Avx2Ops>(y, out); }
#else
bool OrientedMeanRows::Avx2Row(int y, uint8_t* out) { return Sse2Row(y, out); }
#endif

bool OrientedMeanRows::Supports(Code code) { return code != Code::kAvx2 || Avx2Here(); }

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
