#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "matcher.h"

namespace capan {
namespace {

// Angle units rounded half away from zero, without the -255..255 limit.
int RoundUnits(double radians) {
  const double v = radians * kUnitsPerRadian;
  return static_cast<int>(v >= 0 ? v + 0.5 : v - 0.5);
}

int IntoHalfTurn(int v) {
  while (v > 256) v -= 512;
  while (v < -256) v += 512;
  return v;
}

int Fold(int v) { return v > 256 ? 512 - v : v; }

// Distance tolerance (1024ths of a pixel) of a neighbour pair whose longer
// distance is d: the value the comparison computes, read from a table made
// once per tolerance setting and thread. Neighbour distances are 0..255.
constexpr int kDistances = 256;

int64_t Tolerance(int d, float distTol) { return static_cast<int64_t>(d * static_cast<double>(distTol) + 3072); }

const int64_t* Tolerances(float distTol) {
  struct Cache {
    uint32_t bits = 0;
    bool made = false;
    int64_t byDistance[kDistances];
  };
  thread_local Cache cache;
  uint32_t bits;
  std::memcpy(&bits, &distTol, sizeof bits);
  if (!cache.made || cache.bits != bits) {
    for (int d = 0; d < kDistances; ++d) cache.byDistance[d] = Tolerance(d, distTol);
    cache.bits = bits;
    cache.made = true;
  }
  return cache.byDistance;
}

// Distance windows: for every distance da of a neighbour of a, the distances
// db of b's neighbours that pass the tolerance test, lo[da]..hi[da]. Valid when
// every window is an interval holding da and the windows' lower ends never fall
// as da grows: then, over tables sorted by distance, the plain comparison's
// running cursor and early stop visit exactly the window (true for every
// tolerance setting from 0 to 1024).
struct Windows {
  bool valid = false;
  int16_t lo[kDistances], hi[kDistances];
};

bool Passes(int da, int db, const int64_t* tolerances) {
  const int64_t dd = (static_cast<int64_t>(da) - db) * 1024;
  const int64_t tol = tolerances[da > db ? da : db];
  return dd >= -tol && dd <= tol;
}

const Windows& WindowsFor(float distTol, const int64_t* tolerances) {
  struct Cache {
    uint32_t bits = 0;
    bool made = false;
    Windows windows;
  };
  thread_local Cache cache;
  uint32_t bits;
  std::memcpy(&bits, &distTol, sizeof bits);
  if (cache.made && cache.bits == bits) return cache.windows;
  Windows& w = cache.windows;
  w.valid = true;
  for (int da = 0; da < kDistances && w.valid; ++da) {
    if (!Passes(da, da, tolerances)) {
      w.valid = false;
      break;
    }
    int lo = da, hi = da;
    while (lo > 0 && Passes(da, lo - 1, tolerances)) --lo;
    while (hi + 1 < kDistances && Passes(da, hi + 1, tolerances)) ++hi;
    for (int db = 0; db < kDistances && w.valid; ++db)
      if ((db >= lo && db <= hi) != Passes(da, db, tolerances)) w.valid = false;
    if (da > 0 && lo < w.lo[da - 1]) w.valid = false;
    w.lo[da] = static_cast<int16_t>(lo);
    w.hi[da] = static_cast<int16_t>(hi);
  }
  cache.bits = bits;
  cache.made = true;
  return w;
}

// Row masks: bit c of masks[r] set where b's neighbour c lies in the distance
// window of a's neighbour r and passes both direction tests against it
// (thresholds held within -1..300, which the differences of -256..256 never
// pass). The AVX2 form tests all of b's 16 lanes at once.
void PortableMasks(const MinuRecord& a, const MinuRecord& b, const Windows& w, int tr, int td, uint16_t* masks) {
  for (int r = 0; r < a.neighCount; ++r) {
    const NeighbourEntry& er = a.neigh[r];
    uint32_t mask = 0;
    for (int c = 0; c < 16; ++c) {
      const int e1 = std::abs(IntoHalfTurn(er.relDir - b.laneDir[c]));
      const int e2 = Fold(std::abs(er.relRidge - b.laneRidge[c]));
      if (b.laneDist[c] >= w.lo[er.dist] && b.laneDist[c] <= w.hi[er.dist] && e1 <= tr && e2 <= td) mask |= 1u << c;
    }
    masks[r] = static_cast<uint16_t>(mask);
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define CAPAN_HAVE_AVX2_MASKS 1
// All 16 lanes at once. AVX2 code only in this function (its attribute), with
// no 256-bit value passed to or returned from another function.
__attribute__((target("avx2"))) void Avx2Masks(const MinuRecord& a, const MinuRecord& b, const Windows& w, int tr,
                                                int td, uint16_t* masks) {
  const __m256i dist = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.laneDist));
  const __m256i dir = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.laneDir));
  const __m256i ridge = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.laneRidge));
  const __m256i vtr = _mm256_set1_epi16(static_cast<int16_t>(tr)), vtd = _mm256_set1_epi16(static_cast<int16_t>(td));
  const __m256i half = _mm256_set1_epi16(256), negativeHalf = _mm256_set1_epi16(-256);
  const __m256i turn = _mm256_set1_epi16(512);
  for (int r = 0; r < a.neighCount; ++r) {
    const NeighbourEntry& er = a.neigh[r];
    const __m256i lo = _mm256_set1_epi16(w.lo[er.dist]), hi = _mm256_set1_epi16(w.hi[er.dist]);
    __m256i fail = _mm256_or_si256(_mm256_cmpgt_epi16(lo, dist), _mm256_cmpgt_epi16(dist, hi));
    // Direction difference into -256..256, then its size.
    __m256i v = _mm256_sub_epi16(_mm256_set1_epi16(er.relDir), dir);
    v = _mm256_sub_epi16(v, _mm256_and_si256(_mm256_cmpgt_epi16(v, half), turn));
    v = _mm256_add_epi16(v, _mm256_and_si256(_mm256_cmpgt_epi16(negativeHalf, v), turn));
    v = _mm256_abs_epi16(v);
    fail = _mm256_or_si256(fail, _mm256_cmpgt_epi16(v, vtr));
    // Size of the ridge difference, folded at the half turn: 512 - e where e is above 256.
    __m256i e = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_set1_epi16(er.relRidge), ridge));
    e = _mm256_min_epi16(e, _mm256_sub_epi16(turn, e));
    fail = _mm256_or_si256(fail, _mm256_cmpgt_epi16(e, vtd));
    const __m128i words = _mm_packs_epi16(_mm256_castsi256_si128(fail), _mm256_extracti128_si256(fail, 1));
    masks[r] = static_cast<uint16_t>(~_mm_movemask_epi8(words));
  }
}
#endif

using MaskFunction = void (*)(const MinuRecord&, const MinuRecord&, const Windows&, int, int, uint16_t*);

MaskFunction MasksFor(NeighbourCode code) {
#if defined(CAPAN_HAVE_AVX2_MASKS)
  if (code == NeighbourCode::kAvx2) return Avx2Masks;
#endif
  (void)code;
  return PortableMasks;
}

struct Table {
  int cost[15][15];
  uint16_t partners[15];  // bit c of row r: (r, c) is a compatible pair
  int rowCount[15];
  int colCount[15];
};

// The cost of every compatible neighbour pair of a and b. Apart from the plain
// code, the distances and directions of all of b's neighbours are tested
// against one neighbour of a at once. Returns the number of compatible pairs.
int BuildCosts(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a, const MinuRecord& b,
               const AlgParams& p, NeighbourCode code, Table& t) {
  const int na = a.neighCount, nb = b.neighCount;
  const int tr = static_cast<int>(p.relAngTol), td = static_cast<int>(p.diffAngTol), tn = static_cast<int>(p.neighAngTol);
  const int64_t kr = p.derived[0], kd = p.derived[1], kn = p.derived[2];
  const double fp = p.fscorePass;
  const int64_t* tolerances = Tolerances(p.distTol);
  const Windows* windows = nullptr;
  bool fast = code != NeighbourCode::kPlain && a.lanesReady && b.lanesReady;
  if (fast) {
    windows = &WindowsFor(p.distTol, tolerances);
    fast = windows->valid;
  }
  // Costs are read only where a partner bit is set.
  std::memset(t.partners, 0, sizeof t.partners);
  std::memset(t.rowCount, 0, sizeof t.rowCount);
  std::memset(t.colCount, 0, sizeof t.colCount);
  int total = 0;
  int rot = 0;
  bool rotKnown = false;
  // The tests past distance and the two relative directions, and the cost.
  auto consider = [&](int r, int c, int e1, int e2, int64_t tol, int64_t dd) {
    const MinuRecord& ra = listA[a.neigh[r].index];
    const MinuRecord& rb = listB[b.neigh[c].index];
    if (!rotKnown) {
      rot = minuAngleToUnits(minuAngleWrap(static_cast<double>(a.angle) - b.angle));
      rotKnown = true;
    }
    const int e3 = Fold(std::abs(IntoHalfTurn(RoundUnits(static_cast<double>(ra.angle) - rb.angle)) - rot));
    if (e3 > tn) return;
    if (std::abs(ra.x - rb.x) > p.maxTranslation || std::abs(ra.y - rb.y) > p.maxTranslation) return;
    const int64_t cost = kr * e1 + kd * e2 + kn * e3 + 3277 * (ra.type != rb.type ? 4 : 0) +
                         (tol > 0 ? 131072 * std::llabs(dd) / tol : 0);
    t.cost[r][c] = static_cast<int>(cost);
    if (cost <= fp) {
      t.partners[r] = static_cast<uint16_t>(t.partners[r] | 1u << c);
      ++t.rowCount[r];
      ++t.colCount[c];
      ++total;
    }
  };
  if (fast) {
    const int trLane = tr < -1 ? -1 : (tr > 300 ? 300 : tr), tdLane = td < -1 ? -1 : (td > 300 ? 300 : td);
    uint16_t masks[kMaxNeighbours];
    MasksFor(code)(a, b, *windows, trLane, tdLane, masks);
    for (int r = 0; r < na; ++r) {
      const NeighbourEntry& er = a.neigh[r];
      for (uint32_t mask = masks[r]; mask; mask &= mask - 1) {
        const int c = __builtin_ctz(mask);
        const NeighbourEntry& ec = b.neigh[c];
        const int dmax = er.dist > ec.dist ? er.dist : ec.dist;
        consider(r, c, std::abs(IntoHalfTurn(er.relDir - ec.relDir)), Fold(std::abs(er.relRidge - ec.relRidge)),
                 tolerances[dmax], (static_cast<int64_t>(er.dist) - ec.dist) * 1024);
      }
    }
    return total;
  }
  int cursor = 0;
  for (int r = 0; r < na; ++r) {
    const NeighbourEntry& er = a.neigh[r];
    for (int c = cursor; c < nb; ++c) {
      const NeighbourEntry& ec = b.neigh[c];
      const int dmax = er.dist > ec.dist ? er.dist : ec.dist;
      const int64_t tol = dmax < kDistances ? tolerances[dmax] : Tolerance(dmax, p.distTol);
      const int64_t dd = (static_cast<int64_t>(er.dist) - ec.dist) * 1024;
      if (dd < -tol) break;
      if (dd > tol) {
        ++cursor;
        continue;
      }
      // The direction tests from the cheapest on: most pairs fail the first.
      const int e1 = std::abs(IntoHalfTurn(er.relDir - ec.relDir));
      if (e1 > tr) continue;
      const int e2 = Fold(std::abs(er.relRidge - ec.relRidge));
      if (e2 > td) continue;
      consider(r, c, e1, e2, tol, dd);
    }
  }
  return total;
}

// Compares the neighbour tables of a (list A) and b (list B): builds the cost of
// every compatible neighbour pair, then assigns partners greedily. Returns the
// number of matched neighbours.
int Compare(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a, const MinuRecord& b,
            const AlgParams& p, NeighbourCode code, NeighbourMatch& out) {
  out.error = 0;
  out.run = -1;
  std::memset(out.bins, 0, sizeof out.bins);
  for (auto& c : out.corr) c = -1;
  const int na = a.neighCount, nb = b.neighCount;
  if (na < 1) return nb < 1 ? 1 : 0;
  if (nb < 1) return 0;
  Table t;
  const int total = BuildCosts(listA, listB, a, b, p, code, t);
  if (total <= 2) return total;

  bool rowDone[15] = {}, colTaken[15] = {};
  int matched = 0;
  double error = 0;
  uint32_t taken = 0;  // colTaken as bits
  auto assign = [&](int r, int c) {
    colTaken[c] = true;
    taken |= 1u << c;
    rowDone[r] = true;
    out.corr[r] = b.neigh[c].index;
    error += t.cost[r][c];
    ++matched;
    const int bin = matchSectorBin(a.neigh[r].relDir);
    if (bin >= 0 && bin < 8) ++out.bins[bin];
  };
  auto partner = [&](int r, int c) { return (t.partners[r] >> c & 1) != 0; };
  auto usable = [&](int r, int c) { return partner(r, c) && !colTaken[c]; };

  for (int r = 0; r < na; ++r) {
    if (rowDone[r]) continue;
    for (int c = 0; c < nb && !rowDone[r]; ++c) {
      // The next usable column.
      const uint32_t open = t.partners[r] & ~taken & (~0u << c);
      if (!open) break;
      c = __builtin_ctz(open);
      const int rc = t.rowCount[r], cc = t.colCount[c];
      if (rc == 1 && cc == 1) {
        assign(r, c);
      } else if (rc == 1) {
        // Another row that has only this column may deserve it more.
        int best = -1, looked = 0;
        for (int r2 = r + 1; r2 < na && looked < cc - 1; ++r2) {
          if (!partner(r2, c) || rowDone[r2]) continue;
          ++looked;
          if (t.rowCount[r2] == 1 && (best < 0 || t.cost[r2][c] < t.cost[best][c])) best = r2;
        }
        if (best < 0 || t.cost[r][c] < t.cost[best][c]) {
          assign(r, c);
        } else {
          assign(best, c);
          rowDone[r] = true;  // the row's only column is gone
        }
      } else if (cc == 1) {
        int chosen = c, looked = 0;
        for (int c2 = c + 1; c2 < nb && looked < rc - 1; ++c2) {
          if (!usable(r, c2)) continue;
          ++looked;
          if (t.colCount[c2] == 1 && t.cost[r][c2] < t.cost[r][c]) chosen = c2;
        }
        assign(r, chosen);
      } else {
        int single = -1, looked = 0;
        for (int r2 = r + 1; r2 < na && looked < cc - 1; ++r2) {
          if (!partner(r2, c) || rowDone[r2]) continue;
          ++looked;
          if (t.rowCount[r2] == 1) single = r2;
        }
        if (single >= 0) {
          assign(single, c);
          continue;  // next column of the current row
        }
        int chosen = c;
        looked = 0;
        for (int c2 = c + 1; c2 < nb && looked < rc - 1; ++c2) {
          if (!usable(r, c2)) continue;
          ++looked;
          if (t.cost[r][c2] < t.cost[r][chosen]) chosen = c2;
          if (t.colCount[c2] == 1) {
            chosen = c2;
            break;
          }
        }
        assign(r, chosen);
      }
    }
    rowDone[r] = true;
  }
  if (matched > 0) error /= matched;
  out.error = static_cast<float>(error);
  out.run = matchSectorRun(out.bins);
  return matched;
}

}  // namespace

bool matchNeighbourCodeSupported(NeighbourCode code) {
#if defined(CAPAN_HAVE_AVX2_MASKS)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return code != NeighbourCode::kAvx2 || avx2;
#else
  return code != NeighbourCode::kAvx2;
#endif
}

int matchNeighbourhoods(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a, const MinuRecord& b,
                        const AlgParams& p, NeighbourMatch& out) {
  // AVX2 where the processor has it, chosen once.
  static const NeighbourCode best =
      matchNeighbourCodeSupported(NeighbourCode::kAvx2) ? NeighbourCode::kAvx2 : NeighbourCode::kPortable;
  return Compare(listA, listB, a, b, p, best, out);
}

int matchNeighbourhoodsWith(NeighbourCode code, const MinuRecord* listA, const MinuRecord* listB,
                            const MinuRecord& a, const MinuRecord& b, const AlgParams& p, NeighbourMatch& out) {
  return Compare(listA, listB, a, b, p, matchNeighbourCodeSupported(code) ? code : NeighbourCode::kPlain, out);
}

}  // namespace capan
