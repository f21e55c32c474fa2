#include <cmath>
#include <cstdlib>
#include <cstring>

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

struct Table {
  int cost[15][15];
  bool partner[15][15];
  int rowCount[15];
  int colCount[15];
};

}  // namespace

// Compares the neighbour tables of a (list A) and b (list B): builds the cost of
// every compatible neighbour pair, then assigns partners greedily. Returns the
// number of matched neighbours.
int matchNeighbourhoods(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a, const MinuRecord& b,
                        const AlgParams& p, NeighbourMatch& out) {
  out.error = 0;
  out.run = -1;
  std::memset(out.bins, 0, sizeof out.bins);
  for (auto& c : out.corr) c = -1;
  const int na = a.neighCount, nb = b.neighCount;
  if (na < 1) return nb < 1 ? 1 : 0;
  if (nb < 1) return 0;

  const int rot = minuAngleToUnits(minuAngleWrap(static_cast<double>(a.angle) - b.angle));
  const int tr = static_cast<int>(p.relAngTol), td = static_cast<int>(p.diffAngTol), tn = static_cast<int>(p.neighAngTol);
  const int64_t kr = p.derived[0], kd = p.derived[1], kn = p.derived[2];
  const double fp = p.fscorePass;

  const int64_t* tolerances = Tolerances(p.distTol);
  Table t;  // costs are read only where a partner flag is set
  std::memset(t.partner, 0, sizeof t.partner);
  std::memset(t.rowCount, 0, sizeof t.rowCount);
  std::memset(t.colCount, 0, sizeof t.colCount);
  int total = 0;
  int cursor = 0;
  for (int r = 0; r < na; ++r) {
    const NeighbourEntry& er = a.neigh[r];
    const MinuRecord& ra = listA[er.index];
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
      const MinuRecord& rb = listB[ec.index];
      const int e3 = Fold(std::abs(IntoHalfTurn(RoundUnits(static_cast<double>(ra.angle) - rb.angle)) - rot));
      if (e3 > tn) continue;
      if (std::abs(ra.x - rb.x) > p.maxTranslation || std::abs(ra.y - rb.y) > p.maxTranslation) continue;
      const int64_t cost = kr * e1 + kd * e2 + kn * e3 + 3277 * (ra.type != rb.type ? 4 : 0) +
                           (tol > 0 ? 131072 * std::llabs(dd) / tol : 0);
      t.cost[r][c] = static_cast<int>(cost);
      if (cost <= fp) {
        t.partner[r][c] = true;
        ++t.rowCount[r];
        ++t.colCount[c];
        ++total;
      }
    }
  }
  if (total <= 2) return total;

  bool rowDone[15] = {}, colTaken[15] = {};
  int matched = 0;
  double error = 0;
  auto assign = [&](int r, int c) {
    colTaken[c] = true;
    rowDone[r] = true;
    out.corr[r] = b.neigh[c].index;
    error += t.cost[r][c];
    ++matched;
    const int bin = matchSectorBin(a.neigh[r].relDir);
    if (bin >= 0 && bin < 8) ++out.bins[bin];
  };
  auto usable = [&](int r, int c) { return t.partner[r][c] && !colTaken[c]; };

  for (int r = 0; r < na; ++r) {
    if (rowDone[r]) continue;
    for (int c = 0; c < nb && !rowDone[r]; ++c) {
      if (!usable(r, c)) continue;
      const int rc = t.rowCount[r], cc = t.colCount[c];
      if (rc == 1 && cc == 1) {
        assign(r, c);
      } else if (rc == 1) {
        // Another row that has only this column may deserve it more.
        int best = -1, looked = 0;
        for (int r2 = r + 1; r2 < na && looked < cc - 1; ++r2) {
          if (!t.partner[r2][c] || rowDone[r2]) continue;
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
          if (!t.partner[r2][c] || rowDone[r2]) continue;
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

}  // namespace capan
