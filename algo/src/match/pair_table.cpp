// Pair tables: one row of offsets at a time through loops the compiler
// vectorises, with a scalar pass only for square roots, the rare directions
// the approximation leaves undecided and the mirrored entries.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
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

struct Row {
  std::vector<int> xs, ys, angles, dx, dy, d, t, position;
  std::vector<float> degrees;
  std::vector<uint64_t> forward, backward;
  void Resize(int n) {
    for (auto* v : {&xs, &ys, &angles, &dx, &dy, &d, &t, &position}) v->resize(n);
    degrees.resize(n);
    forward.resize(n);
    backward.resize(n);
  }
};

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
  for (int i = 0; i < n; ++i) row.xs[i] = list[i].x, row.ys[i] = list[i].y, row.angles[i] = list[i].angle;
}

// Entries (i, k > i), and (k, i) when mirrored, from the row's distances and directions.
void StoreRow(int i, int n, bool mirrored, Row& row, std::vector<PairEntry>& table) {
  const int later = n - i - 1;
  table[i * n + i] = {0, 0, 0, 0};
  if (mirrored)
    Entries(row.d.data(), row.t.data(), row.angles.data() + i + 1, row.angles[i], later, row.forward.data(),
            row.backward.data());
  else
    Forward(row.d.data(), row.t.data(), row.angles.data() + i + 1, row.angles[i], later, row.forward.data());
  std::memcpy(table.data() + i * n + i + 1, row.forward.data(), sizeof(uint64_t) * later);
  for (int c = 0; mirrored && c < later; ++c)
    std::memcpy(&table[(i + 1 + c) * n + i], &row.backward[c], sizeof(uint64_t));
}

void BuildTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored, PairBase* base) {
  const int n = static_cast<int>(list.size());
  Row& row = PerThread<Row>();
  PrepareRows(list, table, row);
  if (base) {
    base->n = n;
    base->d.resize(static_cast<size_t>(n) * n);
    base->degrees.resize(static_cast<size_t>(n) * n);
    int largest = -1;
    for (const ListMinutia& m : list) largest = std::max(largest, m.index);
    base->positionOf.assign(largest + 1, -1);
    for (int i = 0; i < n; ++i)
      if (list[i].index >= 0) base->positionOf[list[i].index] = i;
  }
  for (int i = 0; i < n; ++i) {
    const int later = n - i - 1;
    Offsets(row.xs.data() + i + 1, row.ys.data() + i + 1, row.xs[i], row.ys[i], later, row.dx.data(), row.dy.data(),
            row.degrees.data(), row.t.data());
    for (int c = 0; c < later; ++c)
      if (Undecided(row.degrees[c])) row.t[c] = ExactDirection(row.dx[c], row.dy[c]);
    Distances(row.dx.data(), row.dy.data(), later, row.d.data());
    if (base)
      for (int c = 0; c < later; ++c) {
        base->d[i * n + i + 1 + c] = row.d[c];
        base->degrees[i * n + i + 1 + c] = SignedDegrees(row.degrees[c], row.dy[c]);
      }
    StoreRow(i, n, mirrored, row, table);
  }
}

}  // namespace

void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored) {
  BuildTable(list, table, mirrored, nullptr);
}

void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored, PairBase& base) {
  BuildTable(list, table, mirrored, &base);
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
      BuildTable(list, table, mirrored, nullptr);
      return;
    }
    previous = position[i];
  }
  for (int i = 0; i < n; ++i) {
    const int later = n - i - 1;
    const int from = position[i] * base.n;
    for (int c = 0; c < later; ++c) {
      const int k = i + 1 + c, at = from + position[k];
      row.d[c] = base.d[at];
      row.t[c] = DirectionFromSigned(TurnedDegrees(base.degrees[at], quarterTurns), row.xs[k] - row.xs[i],
                                     row.ys[k] - row.ys[i]);
    }
    StoreRow(i, n, mirrored, row, table);
  }
}

void TurnedEntries::Reset(const MinutiaList& list, const PairBase& base, int quarterTurns) {
  list_ = &list;
  base_ = &base;
  quarterTurns_ = quarterTurns;
  n_ = static_cast<int>(list.size());
  position_.resize(n_);
  constexpr PairEntry kUnknown = {-1, 0, 0, 0};
  for (int i = 0, previous = -1; i < n_; ++i) {
    const int index = list[i].index;
    position_[i] = index >= 0 && index < static_cast<int>(base.positionOf.size()) ? base.positionOf[index] : -1;
    if (position_[i] <= previous || position_[i] >= base.n) {
      // A list that is not the base's: every entry of its own table now.
      PairTable(list, table_);
      return;
    }
    previous = position_[i];
  }
  table_.assign(static_cast<size_t>(n_) * n_, kUnknown);
}

PairEntry TurnedEntries::Compute(int i, int k) const {
  if (i == k) return {0, 0, 0, 0};
  if (i > k) {
    const ListMinutia &a = (*list_)[k], &b = (*list_)[i];
    return Mirrored(Compute(k, i), a.angle, b.angle);
  }
  const ListMinutia &a = (*list_)[i], &b = (*list_)[k];
  const int at = position_[i] * base_->n + position_[k];
  const int t = DirectionFromSigned(TurnedDegrees(base_->degrees[at], quarterTurns_), b.x - a.x, b.y - a.y);
  return {static_cast<int16_t>(base_->d[at]), static_cast<int16_t>(t), static_cast<int16_t>(AngleDiff(t, a.angle)),
          static_cast<int16_t>(AngleDiff(t, b.angle))};
}

PairEntry TurnedEntries::At(int i, int k) {
  PairEntry& e = table_[i * n_ + k];
  if (e.d < 0) e = Compute(i, k);
  return e;
}

std::vector<PairEntry> PairTable(const MinutiaList& list) {
  std::vector<PairEntry> table;
  PairTable(list, table);
  return table;
}

}  // namespace ridge::match
