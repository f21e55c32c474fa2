// Pair tables: the offsets of a row in vector registers, sixteen at a time
// where AVX-512 is there, eight where AVX2 is (every row's blocks in one walk)
// and four with SSE2; only the rare directions the approximation leaves
// undecided leave them; with AVX2 and AVX-512 the mirrored entries follow from
// the others, the table's tiles transposed in registers. The plain loops (a
// scalar pass for square roots, undecided directions and mirrored entries)
// are their reference.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/fast_direction.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

// Entries are written as packed 64-bit words.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(PairEntry) == 8 && offsetof(PairEntry, t) == 2 && offsetof(PairEntry, r1) == 4 &&
              offsetof(PairEntry, r2) == 6);

// Room past the last minutia and the base's last place for a block read or written whole.
constexpr int kBlockRoom = 7;

// A block of the AVX2 rows: row i's later minutiae k..k+valid-1.
struct Block {
  int i, k, valid;
};

struct Row {
  std::vector<int> xs, ys, angles, dx, dy, d, t, position;
  std::vector<float> degrees;
  std::vector<uint64_t> forward, backward;
  std::vector<Block> blocks;  // of a table of `planned` minutiae, `width` at a time
  int planned = -1, width = 0;
  bool folded = false;  // every direction lies in -179..180
  // xs, ys and angles with room for a last block read whole (zero there).
  void Resize(int n) {
    for (auto* v : {&xs, &ys, &angles}) v->assign(n + kBlockRoom, 0);
    for (auto* v : {&dx, &dy, &d, &t, &position}) v->resize(n);
    degrees.resize(n);
    forward.resize(n);
    backward.resize(n);
  }
};

// Index into PairBase::turned of a turn by quarterTurns (1, -1 or 2).
int TurnIndex(int quarterTurns) { return quarterTurns == 1 ? 0 : quarterTurns == -1 ? 1 : 2; }

// An offset turned by quarterTurns quarter turns.
void TurnOffset(int quarterTurns, int dx, int dy, int& tx, int& ty) {
  tx = quarterTurns == 1 ? -dy : quarterTurns == -1 ? dy : -dx;
  ty = quarterTurns == 1 ? dx : quarterTurns == -1 ? -dx : -dy;
}

uint64_t Pack(int d, int t, int r1, int r2) {
  return static_cast<uint16_t>(d) | uint64_t{static_cast<uint16_t>(t)} << 16 |
         uint64_t{static_cast<uint16_t>(r1)} << 32 | uint64_t{static_cast<uint16_t>(r2)} << 48;
}

void Offsets(const int* __restrict x, const int* __restrict y, int x0, int y0, int count, int* __restrict dx,
             int* __restrict dy, float* __restrict v, int* __restrict t) {
  for (int c = 0; c < count; ++c) {
    dx[c] = x[c] - x0;
    dy[c] = y[c] - y0;
    v[c] = ApproximateDegrees(dx[c], dy[c]);
    const int whole = static_cast<int>(v[c]);
    t[c] = dy[c] < 0 ? -whole : whole;
  }
}

// Foreign templates may carry any 16-bit coordinates: the distance is held
// within the entry's range. Two square roots at a time where SSE2 is there
// (the compiler keeps std::sqrt scalar for its error reporting).
int Distance(int dx, int dy) {
  const double fx = dx, fy = dy;
  return static_cast<int>(std::min(std::sqrt(fx * fx + fy * fy), 32767.0));
}

void Distances(const int* __restrict dx, const int* __restrict dy, int count, int* __restrict d) {
  int c = 0;
#if defined(__SSE2__)
  const __m128d cap = _mm_set1_pd(32767.0);
  for (; c + 2 <= count; c += 2) {
    const __m128d x = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dx + c)));
    const __m128d y = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dy + c)));
    const __m128d root = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + c), _mm_cvttpd_epi32(_mm_min_pd(root, cap)));
  }
#endif
  for (; c < count; ++c) d[c] = Distance(dx[c], dy[c]);
}

// Entries (i, j) of a row, from distances and directions.
void Forward(const int* __restrict d, const int* __restrict t, const int* __restrict angles, int angleI, int count,
             uint64_t* __restrict forward) {
  for (int c = 0; c < count; ++c)
    forward[c] = Pack(d[c], t[c], AngleDiff(t[c], angleI), AngleDiff(t[c], angles[c]));
}

// Entries (i, j) and (j, i) of a row.
void Entries(const int* __restrict d, const int* __restrict t, const int* __restrict angles, int angleI, int count,
             uint64_t* __restrict forward, uint64_t* __restrict backward) {
  for (int c = 0; c < count; ++c) {
    const int back = t[c] > 0 ? t[c] - 180 : t[c] + 180;
    forward[c] = Pack(d[c], t[c], AngleDiff(t[c], angleI), AngleDiff(t[c], angles[c]));
    backward[c] = Pack(d[c], back, AngleDiff(back, angles[c]), AngleDiff(back, angleI));
  }
}

}  // namespace

PairEntry Mirrored(const PairEntry& e, int angleI, int angleJ) {
  const int back = e.t > 0 ? e.t - 180 : e.t + 180;
  return {e.d, int16_t(back), int16_t(AngleDiff(back, angleJ)), int16_t(AngleDiff(back, angleI))};
}

namespace {

void PrepareRows(const MinutiaList& list, std::vector<PairEntry>& table, Row& row) {
  const int n = static_cast<int>(list.size());
  table.resize(static_cast<size_t>(n) * n);
  row.Resize(n);
  unsigned outside = 0;
  for (int i = 0; i < n; ++i) {
    row.xs[i] = list[i].x, row.ys[i] = list[i].y, row.angles[i] = list[i].angle;
    outside |= static_cast<unsigned>(list[i].angle) + 179u > 359u;
  }
  row.folded = !outside;
}

// Entries (i, k > i), and (k, i) when mirrored, from the row's distances and
// directions.
void StoreRow(int i, int n, bool mirrored, Row& row, std::vector<PairEntry>& table) {
  const int first = i + 1, later = n - first;
  table[i * n + i] = {0, 0, 0, 0};
  if (mirrored)
    Entries(row.d.data(), row.t.data(), row.angles.data() + first, row.angles[i], later, row.forward.data(),
            row.backward.data());
  else
    Forward(row.d.data(), row.t.data(), row.angles.data() + first, row.angles[i], later, row.forward.data());
  std::memcpy(table.data() + i * n + first, row.forward.data(), sizeof(uint64_t) * later);
  for (int c = 0; mirrored && c < later; ++c)
    std::memcpy(&table[(first + c) * n + i], &row.backward[c], sizeof(uint64_t));
}

// The plain expression for the lanes of `undecided` (a bit per lane) of offsets (dx, dy).
void ExactLanes(int undecided, const int* dx, const int* dy, int* directions) {
  for (; undecided; undecided &= undecided - 1) {
    const int lane = std::countr_zero(static_cast<unsigned>(undecided));
    directions[lane] = ExactDirection(dx[lane], dy[lane]);
  }
}

// The turned directions (quarterTurns) of row i's later minutiae k + lane for
// the lanes of `open` (a bit per lane) through the plain expression.
void ExactTurnedLanes(int open, int quarterTurns, int i, int k, const Row& row, int16_t* out) {
  for (; open; open &= open - 1) {
    const int lane = std::countr_zero(static_cast<unsigned>(open));
    int tx, ty;
    TurnOffset(quarterTurns, row.xs[k + lane] - row.xs[i], row.ys[k + lane] - row.ys[i], tx, ty);
    out[lane] = static_cast<int16_t>(ExactDirection(tx, ty));
  }
}

#if defined(__SSE2__)
// AngleDiff(a, b) of four lanes, folded into -179..180 (one step each way suffices).
__m128i AngleDiff4(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi32(b, a), turn = _mm_set1_epi32(360);
  const __m128i above = _mm_and_si128(_mm_cmpgt_epi32(d, _mm_set1_epi32(180)), turn);
  const __m128i below = _mm_and_si128(_mm_cmplt_epi32(d, _mm_set1_epi32(-179)), turn);
  return _mm_add_epi32(_mm_sub_epi32(d, above), below);
}

// Entries {d, t, r1, r2} of four lanes as packed 16-bit values: lanes 0 and 1 into lo, 2 and 3 into hi.
void PackEntries4(__m128i d, __m128i t, __m128i r1, __m128i r2, __m128i& lo, __m128i& hi) {
  const __m128i dt = _mm_unpacklo_epi16(_mm_packs_epi32(d, d), _mm_packs_epi32(t, t));
  const __m128i rr = _mm_unpacklo_epi16(_mm_packs_epi32(r1, r1), _mm_packs_epi32(r2, r2));
  lo = _mm_unpacklo_epi32(dt, rr);
  hi = _mm_unpackhi_epi32(dt, rr);
}

// The turned line directions of row i's later minutiae k..k+3 (the first
// `valid` of them, the others written past the row) from their signed degrees
// s: DirectionFromSigned of TurnedDegrees, four at a time; undecided lanes
// through the plain expression.
inline void TurnedDirections4(__m128 s, int i, int k, int valid, int n, const Row& row, PairBase& base) {
  const __m128 margin = _mm_set1_ps(kDirectionMargin), upper = _mm_set1_ps(1 - kDirectionMargin);
  const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
#pragma GCC unroll 3
  for (int turn = 0; turn < kTurns; ++turn) {
    const int quarterTurns = kQuarterTurnsOf[turn];
    const __m128 r = TurnedDegrees4(s, quarterTurns);
    const __m128 size = _mm_andnot_ps(sign, r);
    const __m128i whole = _mm_cvttps_epi32(size);
    const __m128 part = _mm_sub_ps(size, _mm_cvtepi32_ps(whole));
    const int open =
        _mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(part, margin), _mm_cmpgt_ps(part, upper))) & ((1 << valid) - 1);
    const __m128i below = _mm_castps_si128(_mm_cmplt_ps(r, zero));
    const __m128i direction = _mm_sub_epi32(_mm_xor_si128(whole, below), below);
    int16_t* out = base.turned[turn].data() + i * n + k;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(direction, direction));
    if (open) ExactTurnedLanes(open, quarterTurns, i, k, row, out);
  }
}

// ApproximateDegrees of eight offsets, the operations of ApproximateDegrees4
// (every lane equals the scalar result bit for bit; no fused multiply-add).
// onLine: all ones in the lanes on an axis or a diagonal but (0, 0), whose
// reduced argument is 0 (OnAxisOrDiagonal).
RIDGEMATCH_AVX2 inline __m256 ApproximateDegrees8(__m256i dx, __m256i dy, __m256i& onLine) {
  const __m256i ax = _mm256_abs_epi32(dx), ay = _mm256_abs_epi32(dy);
  const __m256i steep = _mm256_cmpgt_epi32(ay, ax);  // all ones where steep
  const __m256i big = _mm256_blendv_epi8(ax, ay, steep), small = _mm256_blendv_epi8(ay, ax, steep);
  const __m256i seventy = _mm256_mullo_epi32(small, _mm256_set1_epi32(70));
  const __m256i twentyNine = _mm256_mullo_epi32(big, _mm256_set1_epi32(29));
  const __m256i upper = _mm256_cmpgt_epi32(seventy, twentyNine);  // all ones where upper
  const __m256i zeroBig = _mm256_srli_epi32(_mm256_cmpeq_epi32(big, _mm256_setzero_si256()), 31);
  const __m256i numerator = _mm256_sub_epi32(small, _mm256_and_si256(big, upper));
  onLine = _mm256_andnot_si256(_mm256_cmpeq_epi32(big, _mm256_setzero_si256()),
                               _mm256_cmpeq_epi32(numerator, _mm256_setzero_si256()));
  const __m256 w =
      _mm256_div_ps(_mm256_cvtepi32_ps(numerator),
                    _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(big, _mm256_and_si256(small, upper)), zeroBig)));
  const __m256 z = _mm256_mul_ps(w, w);
  __m256 p = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(8.05374449538e-2f), z), _mm256_set1_ps(1.38776856032e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(1.99777106478e-1f));
  p = _mm256_sub_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(3.33329491539e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, z), w), w);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 angle = _mm256_add_ps(
      p, _mm256_mul_ps(_mm256_and_ps(_mm256_castsi256_ps(upper), one), _mm256_set1_ps(0.785398163f)));
  angle = _mm256_blendv_ps(angle, _mm256_sub_ps(_mm256_set1_ps(1.57079633f), angle), _mm256_castsi256_ps(steep));
  angle = _mm256_blendv_ps(angle, _mm256_sub_ps(_mm256_set1_ps(3.14159265f), angle), _mm256_castsi256_ps(dx));
  return _mm256_mul_ps(angle, _mm256_set1_ps(static_cast<float>(kRadToDeg)));
}

// AngleDiff(a, b) of eight lanes, folded into -179..180.
RIDGEMATCH_AVX2 inline __m256i AngleDiff32x8(__m256i a, __m256i b) {
  const __m256i d = _mm256_sub_epi32(b, a), turn = _mm256_set1_epi32(360);
  const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi32(d, _mm256_set1_epi32(180)), turn);
  const __m256i below = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-179), d), turn);
  return _mm256_add_epi32(_mm256_sub_epi32(d, above), below);
}

// Distances of eight offsets: truncated square roots of their squares, capped
// to the entry's range. Where every |dx| and |dy| is at most kSingleRootLimit
// the squares are integers below 2^24, exact in single precision, whose
// truncated single-precision roots equal the double-precision ones
// (SingleRoot): eight roots in one instruction; else four at a time in
// double precision.
RIDGEMATCH_AVX2 inline __m256i Distances8(__m256i dx, __m256i dy) {
  const __m256i largest = _mm256_max_epu32(_mm256_abs_epi32(dx), _mm256_abs_epi32(dy));
  if (!_mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(kSingleRootLimit)))) {
    const __m256 fx = _mm256_cvtepi32_ps(dx), fy = _mm256_cvtepi32_ps(dy);
    return _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(fx, fx), _mm256_mul_ps(fy, fy))));
  }
  const __m256d cap = _mm256_set1_pd(32767.0);
  const __m256d fx0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(dx));
  const __m256d fy0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(dy));
  const __m256d fx1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(dx, 1));
  const __m256d fy1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(dy, 1));
  const __m128i d0 = _mm256_cvttpd_epi32(
      _mm256_min_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(fx0, fx0), _mm256_mul_pd(fy0, fy0))), cap));
  const __m128i d1 = _mm256_cvttpd_epi32(
      _mm256_min_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(fx1, fx1), _mm256_mul_pd(fy1, fy1))), cap));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(d0), d1, 1);
}

// Entries {d, t, r1, r2} of eight lanes, packed: lanes 0..3 into first, 4..7 into last.
RIDGEMATCH_AVX2 inline void PackEntries8(__m256i d, __m256i t, __m256i r1, __m256i r2, __m256i& first,
                                         __m256i& last) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i dt = _mm256_or_si256(_mm256_and_si256(d, low), _mm256_slli_epi32(t, 16));
  const __m256i rr = _mm256_or_si256(_mm256_and_si256(r1, low), _mm256_slli_epi32(r2, 16));
  const __m256i lo = _mm256_unpacklo_epi32(dt, rr), hi = _mm256_unpackhi_epi32(dt, rr);  // lanes 0, 1, 4, 5 and 2, 3, 6, 7
  first = _mm256_permute2x128_si256(lo, hi, 0x20);
  last = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// The blocks of the vector rows of a table of n minutiae: each row's later
// minutiae `width` at a time, the last block as far as the row goes.
const std::vector<Block>& Blocks(int n, int width, Row& row) {
  if (row.planned != n || row.width != width) {
    row.blocks.clear();
    for (int i = 0; i < n; ++i)
      for (int k = i + 1; k < n; k += width) row.blocks.push_back({i, k, std::min(width, n - k)});
    row.planned = n;
    row.width = width;
  }
  return row.blocks;
}

// The whole table eight later minutiae at a time, in one walk through every
// row's blocks: the last block of a row stores its lanes under masks, the
// mirrored entries of lanes past the row go to the row's own place on the
// diagonal (cleared at the end). Distances in single precision where every
// offset of the block allows (Distances8); lanes on an axis or a diagonal
// decided by their approximation; only the other undecided directions leave
// the vector registers.
RIDGEMATCH_AVX2 void Rows8(int n, bool mirrored, Row& row, std::vector<PairEntry>& table, PairBase* base) {
  PairEntry* const entries = table.data();
  const __m256 margin = _mm256_set1_ps(kDirectionMargin), upperMargin = _mm256_set1_ps(1 - kDirectionMargin);
  const __m256i laneIndex = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (const Block& block : Blocks(n, 8, row)) {
    const int i = block.i, k = block.k;
    const __m256i x0 = _mm256_set1_epi32(row.xs[i]), y0 = _mm256_set1_epi32(row.ys[i]);
    const __m256i angleI = _mm256_set1_epi32(row.angles[i]);
    const __m256i dx = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&row.xs[k])), x0);
    const __m256i dy = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&row.ys[k])), y0);
    __m256i onLine;
    const __m256 v = ApproximateDegrees8(dx, dy, onLine);
    const int lines = _mm256_movemask_ps(_mm256_castsi256_ps(onLine));
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
    const int undecided = _mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(fraction, margin, _CMP_LT_OS),
                                                          _mm256_cmp_ps(fraction, upperMargin, _CMP_GT_OS))) &
                          ~lines;
    const __m256i negative = _mm256_srai_epi32(dy, 31);
    __m256i t = _mm256_sub_epi32(_mm256_xor_si256(whole, negative), negative);
    if (undecided) {
      alignas(32) int lanes[8], ox[8], oy[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), t);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ox), dx);
      _mm256_store_si256(reinterpret_cast<__m256i*>(oy), dy);
      ExactLanes(undecided, ox, oy, lanes);
      t = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    const __m256i d = Distances8(dx, dy);
    const __m256i angleK = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&row.angles[k]));
    const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(block.valid), laneIndex);
    __m256i first, last;
    PackEntries8(d, t, AngleDiff32x8(t, angleI), AngleDiff32x8(t, angleK), first, last);
    PairEntry* forward = entries + i * n + k;
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(forward), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(valid)),
                           first);
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(forward + 4),
                           _mm256_cvtepi32_epi64(_mm256_extracti128_si256(valid, 1)), last);
    if (mirrored) {
      // t - 180 where t is above 0, else t + 180.
      const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_setzero_si256()), _mm256_set1_epi32(360));
      const __m256i back = _mm256_sub_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(180)), above);
      PackEntries8(d, back, AngleDiff32x8(back, angleK), AngleDiff32x8(back, angleI), first, last);
      // Entry (k + lane, i), or the diagonal's (i, i) past the row.
      alignas(32) int place[8];
      const __m256i column = _mm256_add_epi32(
          _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(k), laneIndex), _mm256_set1_epi32(n)),
          _mm256_set1_epi32(i));
      _mm256_store_si256(reinterpret_cast<__m256i*>(place),
                         _mm256_blendv_epi8(_mm256_set1_epi32(i * n + i), column, valid));
      const __m128i e0 = _mm256_castsi256_si128(first), e1 = _mm256_extracti128_si256(first, 1);
      const __m128i e2 = _mm256_castsi256_si128(last), e3 = _mm256_extracti128_si256(last, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(entries + place[0]), e0);
      _mm_storeh_pd(reinterpret_cast<double*>(entries + place[1]), _mm_castsi128_pd(e0));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(entries + place[2]), e1);
      _mm_storeh_pd(reinterpret_cast<double*>(entries + place[3]), _mm_castsi128_pd(e1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(entries + place[4]), e2);
      _mm_storeh_pd(reinterpret_cast<double*>(entries + place[5]), _mm_castsi128_pd(e2));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(entries + place[6]), e3);
      _mm_storeh_pd(reinterpret_cast<double*>(entries + place[7]), _mm_castsi128_pd(e3));
    }
    if (base) {
      // Whole blocks: lanes past the row land on places of later rows that
      // they write themselves or that are never read.
      const int at = i * n + k;
      // Signed degrees: the sign bit flipped where dy is negative.
      const __m256 s = _mm256_xor_ps(v, _mm256_castsi256_ps(_mm256_slli_epi32(negative, 31)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(&base->d[at]), d);
      _mm256_storeu_ps(&base->degrees[at], s);
      // The turned directions: DirectionFromSigned of TurnedDegrees.
      const __m256 half = _mm256_set1_ps(kHalfTurn), full = _mm256_set1_ps(2 * kHalfTurn);
      const __m256 sign = _mm256_set1_ps(-0.0f);
#pragma GCC unroll 3
      for (int turn = 0; turn < kTurns; ++turn) {
        const int quarterTurns = kQuarterTurnsOf[turn];
        const __m256 r0 = _mm256_add_ps(s, _mm256_set1_ps(static_cast<float>(quarterTurns) * (kHalfTurn / 2)));
        const __m256 wrapped =
            _mm256_blendv_ps(r0, _mm256_add_ps(r0, full), _mm256_cmp_ps(r0, _mm256_set1_ps(-kHalfTurn), _CMP_LE_OS));
        const __m256 r = _mm256_blendv_ps(wrapped, _mm256_sub_ps(r0, full), _mm256_cmp_ps(r0, half, _CMP_GT_OS));
        const __m256 size = _mm256_andnot_ps(sign, r);
        const __m256i turnedWhole = _mm256_cvttps_epi32(size);
        const __m256 part = _mm256_sub_ps(size, _mm256_cvtepi32_ps(turnedWhole));
        int open = _mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(part, margin, _CMP_LT_OS),
                                                   _mm256_cmp_ps(part, upperMargin, _CMP_GT_OS))) &
                   ~lines;
        const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_LT_OS));
        const __m256i direction = _mm256_sub_epi32(_mm256_xor_si256(turnedWhole, below), below);
        int16_t* out = base->turned[turn].data() + at;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(_mm256_castsi256_si128(direction),
                                                                          _mm256_extracti128_si256(direction, 1)));
        if (open) ExactTurnedLanes(open, quarterTurns, i, k, row, out);
      }
    }
  }
  for (int i = 0; i < n; ++i) entries[i * n + i] = {0, 0, 0, 0};
}

// GCC takes the undefined sources of the AVX-512 intrinsics for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// AngleDiff(a, b) of sixteen lanes, folded into -179..180.
RIDGEMATCH_AVX512 inline __m512i AngleDiff32x16(__m512i a, __m512i b) {
  const __m512i d = _mm512_sub_epi32(b, a), turn = _mm512_set1_epi32(360);
  const __mmask16 above = _mm512_cmpgt_epi32_mask(d, _mm512_set1_epi32(180));
  const __mmask16 below = _mm512_cmplt_epi32_mask(d, _mm512_set1_epi32(-179));
  return _mm512_mask_add_epi32(_mm512_mask_sub_epi32(d, above, d, turn), below, d, turn);
}

// Distances of eight offsets in double precision, capped to the entry's range
// (the squares and their sum are exact, fused or not).
RIDGEMATCH_AVX512 inline __m256i DoubleDistances8(__m256i dx, __m256i dy) {
  const __m512d fx = _mm512_cvtepi32_pd(dx), fy = _mm512_cvtepi32_pd(dy);
  const __m512d square = _mm512_add_pd(_mm512_mul_pd(fx, fx), _mm512_mul_pd(fy, fy));
  return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_sqrt_pd(square), _mm512_set1_pd(32767.0)));
}

// Distances8 of sixteen offsets, of which those of `valid` count.
RIDGEMATCH_AVX512 inline __m512i Distances16(__m512i dx, __m512i dy, __mmask16 valid) {
  const __m512i largest = _mm512_max_epu32(_mm512_abs_epi32(dx), _mm512_abs_epi32(dy));
  if (!_mm512_mask_cmpgt_epu32_mask(valid, largest, _mm512_set1_epi32(kSingleRootLimit))) {
    const __m512 fx = _mm512_cvtepi32_ps(dx), fy = _mm512_cvtepi32_ps(dy);
    return _mm512_cvttps_epi32(_mm512_sqrt_ps(Add16(Mul16(fx, fx), Mul16(fy, fy))));
  }
  const __m256i d0 = DoubleDistances8(_mm512_castsi512_si256(dx), _mm512_castsi512_si256(dy));
  const __m256i d1 = DoubleDistances8(_mm512_extracti64x4_epi64(dx, 1), _mm512_extracti64x4_epi64(dy, 1));
  return _mm512_inserti64x4(_mm512_castsi256_si512(d0), d1, 1);
}

// Entries {d, t, r1, r2} of sixteen lanes, packed: lanes 0..7 into first, 8..15 into last.
RIDGEMATCH_AVX512 inline void PackEntries16(__m512i d, __m512i t, __m512i r1, __m512i r2, __m512i& first,
                                            __m512i& last) {
  const __m512i low = _mm512_set1_epi32(0xFFFF);
  const __m512i dt = _mm512_or_si512(_mm512_and_si512(d, low), _mm512_slli_epi32(t, 16));
  const __m512i rr = _mm512_or_si512(_mm512_and_si512(r1, low), _mm512_slli_epi32(r2, 16));
  // Entries 0, 1, 4, 5, 8, 9, 12, 13 and 2, 3, 6, 7, 10, 11, 14, 15.
  const __m512i lo = _mm512_unpacklo_epi32(dt, rr), hi = _mm512_unpackhi_epi32(dt, rr);
  first = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), hi);
  last = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), hi);
}

// Rows8 sixteen later minutiae at a time, every lane past a row left out
// under masks (no reads or writes past it).
RIDGEMATCH_AVX512 void Rows16(int n, bool mirrored, Row& row, std::vector<PairEntry>& table, PairBase* base) {
  PairEntry* const entries = table.data();
  const __m512 margin = _mm512_set1_ps(kDirectionMargin), upperMargin = _mm512_set1_ps(1 - kDirectionMargin);
  const __m512i laneIndex = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i zero = _mm512_setzero_si512();
  for (const Block& block : Blocks(n, 16, row)) {
    const int i = block.i, k = block.k;
    const __mmask16 valid = static_cast<__mmask16>((1u << block.valid) - 1);
    const __m512i dx = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, &row.xs[k]), _mm512_set1_epi32(row.xs[i]));
    const __m512i dy = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, &row.ys[k]), _mm512_set1_epi32(row.ys[i]));
    const __m512i angleI = _mm512_set1_epi32(row.angles[i]);
    const __m512i angleK = _mm512_maskz_loadu_epi32(valid, &row.angles[k]);
    __mmask16 lines;
    const __m512 v = ApproximateDegrees16(dx, dy, lines);
    const __m512i whole = _mm512_cvttps_epi32(v);
    const __m512 fraction = Sub16(v, _mm512_cvtepi32_ps(whole));
    const __mmask16 negative = _mm512_movepi32_mask(dy);
    const int undecided = (_mm512_cmp_ps_mask(fraction, margin, _CMP_LT_OS) |
                           _mm512_cmp_ps_mask(fraction, upperMargin, _CMP_GT_OS)) &
                          ~lines & valid;
    __m512i t = _mm512_mask_sub_epi32(whole, negative, zero, whole);
    if (undecided) {
      alignas(64) int lanes[16], ox[16], oy[16];
      _mm512_store_si512(lanes, t);
      _mm512_store_si512(ox, dx);
      _mm512_store_si512(oy, dy);
      ExactLanes(undecided, ox, oy, lanes);
      t = _mm512_load_si512(lanes);
    }
    const __m512i d = Distances16(dx, dy, valid);
    __m512i first, last;
    PackEntries16(d, t, AngleDiff32x16(t, angleI), AngleDiff32x16(t, angleK), first, last);
    PairEntry* forward = entries + i * n + k;
    _mm512_mask_storeu_epi64(forward, static_cast<__mmask8>(valid), first);
    _mm512_mask_storeu_epi64(forward + 8, static_cast<__mmask8>(valid >> 8), last);
    if (mirrored) {
      // t - 180 where t is above 0, else t + 180.
      const __m512i back = _mm512_mask_sub_epi32(_mm512_add_epi32(t, _mm512_set1_epi32(180)),
                                                 _mm512_cmpgt_epi32_mask(t, zero),
                                                 _mm512_add_epi32(t, _mm512_set1_epi32(180)), _mm512_set1_epi32(360));
      PackEntries16(d, back, AngleDiff32x16(back, angleK), AngleDiff32x16(back, angleI), first, last);
      // Entry (k + lane, i), or the diagonal's (i, i) past the row.
      alignas(64) int place[16];
      alignas(64) uint64_t packed[16];
      const __m512i column = _mm512_add_epi32(
          _mm512_mullo_epi32(_mm512_add_epi32(_mm512_set1_epi32(k), laneIndex), _mm512_set1_epi32(n)),
          _mm512_set1_epi32(i));
      _mm512_store_si512(place, _mm512_mask_blend_epi32(valid, _mm512_set1_epi32(i * n + i), column));
      _mm512_store_si512(packed, first);
      _mm512_store_si512(packed + 8, last);
      for (int lane = 0; lane < 16; ++lane) std::memcpy(entries + place[lane], &packed[lane], sizeof(uint64_t));
    }
    if (base) {
      const int at = i * n + k;
      // Signed degrees: the sign bit flipped where dy is negative.
      const __m512 s = _mm512_castsi512_ps(
          _mm512_xor_si512(_mm512_castps_si512(v), _mm512_slli_epi32(_mm512_srai_epi32(dy, 31), 31)));
      _mm512_mask_storeu_epi32(&base->d[at], valid, d);
      _mm512_mask_storeu_ps(&base->degrees[at], valid, s);
      // The turned directions: DirectionFromSigned of TurnedDegrees.
#pragma GCC unroll 3
      for (int turn = 0; turn < kTurns; ++turn) {
        const int quarterTurns = kQuarterTurnsOf[turn];
        const __m512 r = TurnedDegrees16(s, quarterTurns);
        const __m512 size = _mm512_abs_ps(r);
        const __m512i turnedWhole = _mm512_cvttps_epi32(size);
        const __m512 part = Sub16(size, _mm512_cvtepi32_ps(turnedWhole));
        int open = (_mm512_cmp_ps_mask(part, margin, _CMP_LT_OS) | _mm512_cmp_ps_mask(part, upperMargin, _CMP_GT_OS)) &
                   ~lines & valid;
        const __mmask16 below = _mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_LT_OS);
        const __m512i direction = _mm512_mask_sub_epi32(turnedWhole, below, zero, turnedWhole);
        int16_t* out = base->turned[turn].data() + at;
        _mm256_mask_storeu_epi16(out, valid, _mm512_cvtepi32_epi16(direction));
        if (open) ExactTurnedLanes(open, quarterTurns, i, k, row, out);
      }
    }
  }
  for (int i = 0; i < n; ++i) entries[i * n + i] = {0, 0, 0, 0};
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Row i of the table from its later minutia `from` on, four at a time in
// vector registers (directions, distances, entries), the last block as far as
// the row goes; only undecided directions leave them.
void Row4(int i, int n, bool mirrored, const Row& row, std::vector<PairEntry>& table, PairBase* base, int from) {
  const int later = n - i - 1;
  const __m128i x0 = _mm_set1_epi32(row.xs[i]), y0 = _mm_set1_epi32(row.ys[i]);
  const __m128i angleI = _mm_set1_epi32(row.angles[i]);
  PairEntry* forward = table.data() + i * n + i + 1;
  for (int c = from; c < later; c += 4) {
    const int k = i + 1 + c, valid = std::min(4, later - c);
    const __m128i dx = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&row.xs[k])), x0);
    const __m128i dy = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&row.ys[k])), y0);
    const __m128 v = ApproximateDegrees4(dx, dy);
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    const int undecided = _mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(fraction, _mm_set1_ps(kDirectionMargin)),
                                                    _mm_cmpgt_ps(fraction, _mm_set1_ps(1 - kDirectionMargin)))) &
                          ((1 << valid) - 1);
    const __m128i negative = _mm_srai_epi32(dy, 31);
    __m128i t = _mm_sub_epi32(_mm_xor_si128(whole, negative), negative);
    if (undecided) {
      alignas(16) int lanes[4], ox[4], oy[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), t);
      _mm_store_si128(reinterpret_cast<__m128i*>(ox), dx);
      _mm_store_si128(reinterpret_cast<__m128i*>(oy), dy);
      ExactLanes(undecided, ox, oy, lanes);
      t = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    }
    // Distances: two square roots at a time in double precision, capped to the entry's range.
    const __m128d cap = _mm_set1_pd(32767.0);
    const __m128d fx0 = _mm_cvtepi32_pd(dx), fy0 = _mm_cvtepi32_pd(dy);
    const __m128d fx1 = _mm_cvtepi32_pd(_mm_srli_si128(dx, 8)), fy1 = _mm_cvtepi32_pd(_mm_srli_si128(dy, 8));
    const __m128i d0 =
        _mm_cvttpd_epi32(_mm_min_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(fx0, fx0), _mm_mul_pd(fy0, fy0))), cap));
    const __m128i d1 =
        _mm_cvttpd_epi32(_mm_min_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(fx1, fx1), _mm_mul_pd(fy1, fy1))), cap));
    const __m128i d = _mm_unpacklo_epi64(d0, d1);
    const __m128i angleK = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&row.angles[k]));
    alignas(16) PairEntry entries[4];
    __m128i lo, hi;
    PackEntries4(d, t, AngleDiff4(t, angleI), AngleDiff4(t, angleK), lo, hi);
    if (valid == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(forward + c), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(forward + c + 2), hi);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(entries), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(entries + 2), hi);
      for (int lane = 0; lane < valid; ++lane) forward[c + lane] = entries[lane];
    }
    if (mirrored) {
      // t - 180 where t is above 0, else t + 180.
      const __m128i above = _mm_and_si128(_mm_cmpgt_epi32(t, _mm_setzero_si128()), _mm_set1_epi32(360));
      const __m128i back = _mm_sub_epi32(_mm_add_epi32(t, _mm_set1_epi32(180)), above);
      PackEntries4(d, back, AngleDiff4(back, angleK), AngleDiff4(back, angleI), lo, hi);
      PairEntry* column = table.data() + k * n + i;
      if (valid == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(column), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(column + n), _mm_unpackhi_epi64(lo, lo));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(column + 2 * n), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(column + 3 * n), _mm_unpackhi_epi64(hi, hi));
      } else {
        _mm_store_si128(reinterpret_cast<__m128i*>(entries), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(entries + 2), hi);
        for (int lane = 0; lane < valid; ++lane) column[lane * n] = entries[lane];
      }
    }
    if (base) {
      // Whole blocks: lanes past the row land on places of the next row that it
      // writes itself or that are never read.
      const int at = i * n + k;
      // Signed degrees: the sign bit flipped where dy is negative.
      const __m128 s = _mm_xor_ps(v, _mm_castsi128_ps(_mm_slli_epi32(negative, 31)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&base->d[at]), d);
      _mm_storeu_ps(&base->degrees[at], s);
      TurnedDirections4(s, i, k, valid, n, row, *base);
    }
  }
}

// Mirrored entries from the others: where every direction lies in -179..180
// (so that each AngleDiff folds to the exact remainder), entry (k, i) is
// entry (i, k) with its two relative directions swapped and the line and both
// relative directions turned by a half turn, each as x > 0 ? x - 180 : x + 180.
// The table's upper triangle in square tiles (four entries a side with AVX2,
// eight with AVX-512), each transposed in registers into the lower one.
RIDGEMATCH_AVX2 inline __m256i HalfTurned4(__m256i e) {
  // Fields d, t, r1, r2 as d, t, r2, r1.
  e = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(e, 0xB4), 0xB4);
  const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi16(e, _mm256_setzero_si256()), _mm256_set1_epi16(360));
  // Every 16-bit field but the distance.
  const __m256i angles = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFFFFFF0000ull));
  return _mm256_add_epi16(e, _mm256_and_si256(_mm256_sub_epi16(_mm256_set1_epi16(180), above), angles));
}

// The first `count` of four 64-bit lanes (none for a count of 0 or less).
RIDGEMATCH_AVX2 inline __m256i Lanes4(int count) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_set_epi64x(3, 2, 1, 0));
}

RIDGEMATCH_AVX2 void MirrorTiles4(int n, PairEntry* entries) {
  for (int top = 0; top < n; top += 4)
    for (int left = top; left < n; left += 4) {
      // Rows top.. of columns left.. (zero past the table).
      const __m256i columns = Lanes4(n - left);
      __m256i r[4];
      for (int c = 0; c < 4; ++c)
        r[c] = top + c < n ? _mm256_maskload_epi64(reinterpret_cast<const long long*>(entries + (top + c) * n + left),
                                                   columns)
                           : _mm256_setzero_si256();
      const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
      const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
      const __m256i column[4] = {_mm256_permute2x128_si256(t0, t2, 0x20), _mm256_permute2x128_si256(t1, t3, 0x20),
                                 _mm256_permute2x128_si256(t0, t2, 0x31), _mm256_permute2x128_si256(t1, t3, 0x31)};
      // Column left + c into row k = left + c, places top.. below k.
      for (int c = 0; c < 4 && left + c < n; ++c) {
        const int k = left + c;
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(entries + k * n + top), Lanes4(k - top),
                               HalfTurned4(column[c]));
      }
    }
}

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The first `count` of eight lanes.
inline __mmask8 Lanes8(int count) {
  return static_cast<__mmask8>(count >= 8 ? 0xFF : count <= 0 ? 0 : (1u << count) - 1);
}

RIDGEMATCH_AVX512 void MirrorTiles8(int n, PairEntry* entries) {
  const __m512i zero = _mm512_setzero_si512(), half = _mm512_set1_epi16(180);
  const __mmask32 angles = 0xEEEEEEEEu;  // every 16-bit field but the distance
  const __m512i middle = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), middleHigh = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512i low = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0), high = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
  for (int top = 0; top < n; top += 8)
    for (int left = top; left < n; left += 8) {
      // Rows top.. of columns left.. (zero past the table).
      const __mmask8 columns = Lanes8(n - left);
      __m512i r[8];
      for (int c = 0; c < 8; ++c)
        r[c] = top + c < n ? _mm512_maskz_loadu_epi64(columns, entries + (top + c) * n + left) : zero;
      __m512i t[8], u[8];
      for (int c = 0; c < 4; ++c) {
        t[2 * c] = _mm512_unpacklo_epi64(r[2 * c], r[2 * c + 1]);      // columns 0, 2, 4, 6 of two rows
        t[2 * c + 1] = _mm512_unpackhi_epi64(r[2 * c], r[2 * c + 1]);  // columns 1, 3, 5, 7
      }
      for (int h = 0; h < 2; ++h) {  // rows 0..3, then 4..7
        const __m512i* q = t + 4 * h;
        u[4 * h] = _mm512_permutex2var_epi64(q[0], middle, q[2]);          // columns 0 and 4
        u[4 * h + 1] = _mm512_permutex2var_epi64(q[1], middle, q[3]);      // 1 and 5
        u[4 * h + 2] = _mm512_permutex2var_epi64(q[0], middleHigh, q[2]);  // 2 and 6
        u[4 * h + 3] = _mm512_permutex2var_epi64(q[1], middleHigh, q[3]);  // 3 and 7
      }
      for (int c = 0; c < 8 && left + c < n; ++c) {
        const int k = left + c;
        __m512i e = _mm512_permutex2var_epi64(u[c % 4], c < 4 ? low : high, u[c % 4 + 4]);
        // Fields d, t, r1, r2 as d, t, r2, r1.
        e = _mm512_shufflehi_epi16(_mm512_shufflelo_epi16(e, 0xB4), 0xB4);
        const __mmask32 above = _mm512_mask_cmpgt_epi16_mask(angles, e, zero);
        e = _mm512_mask_add_epi16(_mm512_mask_sub_epi16(e, above, e, half), angles & ~above, e, half);
        _mm512_mask_storeu_epi64(entries + k * n + top, Lanes8(k - top), e);
      }
    }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif


void BuildTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored, PairBase* base,
                Path path) {
  const int n = static_cast<int>(list.size());
  Row& row = PerThread<Row>();
  PrepareRows(list, table, row);
  if (base) {
    base->n = n;
    // Room for the last row's block written whole.
    const size_t size = static_cast<size_t>(n) * n + kBlockRoom;
    base->d.resize(size);
    base->degrees.resize(size);
    for (auto& turned : base->turned) turned.resize(size);
    int largest = -1;
    for (const ListMinutia& m : list) largest = std::max(largest, m.index);
    base->positionOf.assign(largest + 1, -1);
    for (int i = 0; i < n; ++i)
      if (list[i].index >= 0) base->positionOf[list[i].index] = i;
  }
#if defined(__SSE2__)
  // The vector rows store mirrored entries one by one only where the
  // directions leave the half-turn rule open; else rows of them come after.
  const bool scatter = mirrored && !row.folded, after = mirrored && row.folded;
  if (TakesAvx512(path)) {
    Rows16(n, scatter, row, table, base);
    if (after) MirrorTiles8(n, table.data());
    return;
  }
  if (TakesAvx2(path)) {
    Rows8(n, scatter, row, table, base);
    if (after) MirrorTiles4(n, table.data());
    return;
  }
#endif
  for (int i = 0; i < n; ++i) {
#if defined(__SSE2__)
    if (path != Path::kPlain) {
      table[i * n + i] = {0, 0, 0, 0};
      Row4(i, n, mirrored, row, table, base, 0);
      continue;
    }
#endif
    const int first = i + 1, later = n - first;
    Offsets(row.xs.data() + first, row.ys.data() + first, row.xs[i], row.ys[i], later, row.dx.data(), row.dy.data(),
            row.degrees.data(), row.t.data());
    for (int c = 0; c < later; ++c)
      if (Undecided(row.degrees[c])) row.t[c] = ExactDirection(row.dx[c], row.dy[c]);
    Distances(row.dx.data(), row.dy.data(), later, row.d.data());
    if (base)
      for (int c = 0; c < later; ++c) {
        const int at = i * n + first + c;
        base->d[at] = row.d[c];
        base->degrees[at] = SignedDegrees(row.degrees[c], row.dy[c]);
        for (int turn = 0; turn < kTurns; ++turn) {
          int tx, ty;
          TurnOffset(kQuarterTurnsOf[turn], row.dx[c], row.dy[c], tx, ty);
          base->turned[turn][at] =
              static_cast<int16_t>(DirectionFromSigned(TurnedDegrees(base->degrees[at], kQuarterTurnsOf[turn]), tx, ty));
        }
      }
    StoreRow(i, n, mirrored, row, table);
  }
}

}  // namespace

void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored) {
  BuildTable(list, table, mirrored, nullptr, Path::kFast);
}

void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored, PairBase& base,
               Path path) {
  BuildTable(list, table, mirrored, &base, path);
}

void TurnedPairTable(const MinutiaList& list, const PairBase& base, int quarterTurns, std::vector<PairEntry>& table,
                     bool mirrored) {
  const int n = static_cast<int>(list.size());
  Row& row = PerThread<Row>();
  PrepareRows(list, table, row);
  // Positions in the base list; a minutia it lacks (or out of order) means the plain table.
  std::vector<int>& position = row.position;
  for (int i = 0, previous = -1; i < n; ++i) {
    const int index = list[i].index;
    position[i] = index >= 0 && index < static_cast<int>(base.positionOf.size()) ? base.positionOf[index] : -1;
    if (position[i] <= previous || position[i] >= base.n) {
      BuildTable(list, table, mirrored, nullptr, Path::kFast);
      return;
    }
    previous = position[i];
  }
  const int16_t* turned = base.turned[TurnIndex(quarterTurns)].data();
  for (int i = 0; i < n; ++i) {
    const int later = n - i - 1;
    const int from = position[i] * base.n;
    for (int c = 0; c < later; ++c) {
      const int k = i + 1 + c, at = from + position[k];
      row.d[c] = base.d[at];
      row.t[c] = turned[at];
    }
    StoreRow(i, n, mirrored, row, table);
  }
}

void TurnedEntries::Reset(const MinutiaList& list, const PairBase& base, int quarterTurns) {
  base_ = &base;
  turned_ = base.turned[TurnIndex(quarterTurns)].data();
  n_ = static_cast<int>(list.size());
  position_.resize(n_);
  angles_.resize(n_);
  table_.clear();
  for (int i = 0, previous = -1; i < n_; ++i) {
    const int index = list[i].index, angle = list[i].angle;
    position_[i] = index >= 0 && index < static_cast<int>(base.positionOf.size()) ? base.positionOf[index] : -1;
    angles_[i] = angle;
    if (position_[i] <= previous || position_[i] >= base.n) {
      // A list that is not the base's: its own table.
      PairTable(list, table_);
      return;
    }
    previous = position_[i];
  }
}

PairEntry TurnedEntries::At(int i, int k) const {
  if (!table_.empty()) return table_[i * n_ + k];
  if (i == k) return {0, 0, 0, 0};
  // The base holds the pair once (lower position first); the other way round
  // its line turns by a half turn, as Mirrored gives it.
  const int at = position_[std::min(i, k)] * base_->n + position_[std::max(i, k)];
  int t = turned_[at];
  if (i > k) t = t > 0 ? t - 180 : t + 180;
  return {static_cast<int16_t>(base_->d[at]), static_cast<int16_t>(t), static_cast<int16_t>(AngleDiff(t, angles_[i])),
          static_cast<int16_t>(AngleDiff(t, angles_[k]))};
}

void TurnedEntries::At(const uint32_t* pairs, size_t count, int shift, PairEntry* out) const {
  for (size_t c = 0; c < count; ++c) {
    const uint32_t pair = pairs[c] >> shift;
    out[c] = At(pair >> 8 & 0xFF, pair & 0xFF);
  }
}

std::vector<PairEntry> PairTable(const MinutiaList& list) {
  std::vector<PairEntry> table;
  PairTable(list, table);
  return table;
}

}  // namespace ridge::match
