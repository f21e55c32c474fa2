#include "match/support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ridge::match {
namespace {

constexpr int kMinSupporters = 3;
constexpr int kDistanceWeight[kDistanceSlack] = {100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};
constexpr double kRadToDeg = 57.29583;

// List-2 entries bucketed by distance and the two relative directions, so
// that each list-1 entry meets only the entries that can agree with it.
constexpr int kDistanceCell = kDistanceSlack;
constexpr int kDistanceCells = 36;  // the last cell holds every distance from 420 on
constexpr int kAngleCell = 12;
constexpr int kAngleCells = 360 / kAngleCell;
constexpr int kSecondCell = 24;
constexpr int kSecondCells = 360 / kSecondCell;


int DistanceCell(int d) {
  if (d < 0) return 0;
  return d / kDistanceCell < kDistanceCells ? d / kDistanceCell : kDistanceCells - 1;
}
// Angles of -539..539 degrees folded into 0..359 from -180.
template <int kCell>
int AngleCell(int angle) {
  int v = angle + 180;
  if (v < 0) v += 360;
  if (v >= 360) v -= 360;
  return v / kCell;
}

int CellOf(const PairEntry& e) {
  return (DistanceCell(e.d) * kAngleCells + AngleCell<kAngleCell>(e.r1)) * kSecondCells +
         AngleCell<kSecondCell>(e.r2);
}

// Counting sort of the list-2 entries into their cells. The grid is kept per
// thread between calls so that no pass pays for large allocations.
}  // namespace

void BuildGrid(const std::vector<PairEntry>& t2, int nS, SupportGrid& g) {
  constexpr int kCells = kDistanceCells * kAngleCells * kSecondCells;
  g.start.assign(kCells + 1, 0);
  static thread_local std::vector<uint16_t> cellOf;
  cellOf.resize(t2.size());
  for (int j = 0; j < nS; ++j)
    for (int l = 0; l < nS; ++l)
      if (j != l) ++g.start[cellOf[j * nS + l] = static_cast<uint16_t>(CellOf(t2[j * nS + l]))];
  for (int c = 1; c <= kCells; ++c) g.start[c] = static_cast<uint16_t>(g.start[c] + g.start[c - 1]);
  g.entries.resize(g.start[kCells]);
  for (int j = 0; j < nS; ++j)
    for (int l = 0; l < nS; ++l)
      if (j != l) g.entries[--g.start[cellOf[j * nS + l]]] = {t2[j * nS + l], uint8_t(j), uint8_t(l)};
}

std::vector<PairEntry> PairTable(const MinutiaList& list) {
  const int n = static_cast<int>(list.size());
  std::vector<PairEntry> table(static_cast<size_t>(n) * n, PairEntry{0, 0, 0, 0});
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double dx = list[j].x - list[i].x, dy = list[j].y - list[i].y;
      // Foreign templates may carry any 16-bit coordinates: the distance is
      // held within the entry's range.
      const int d = static_cast<int>(std::min(std::sqrt(dx * dx + dy * dy), 32767.0));
      const int t = static_cast<int>(std::atan2(dy, dx) * kRadToDeg);
      const int back = t > 0 ? t - 180 : t + 180;
      table[i * n + j] = {int16_t(d), int16_t(t), int16_t(AngleDiff(t, list[i].angle)),
                          int16_t(AngleDiff(t, list[j].angle))};
      table[j * n + i] = {int16_t(d), int16_t(back), int16_t(AngleDiff(back, list[j].angle)),
                          int16_t(AngleDiff(back, list[i].angle))};
    }
  return table;
}

bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o) {
  if (std::abs(a.d - b.d) >= kDistanceSlack) return false;
  const int e1 = AngleDiff(b.r1, a.r1), e2 = AngleDiff(b.r2, a.r2);
  if (std::abs(e1) > o.tolerance || std::abs(e2) > o.tolerance) return false;
  return o.coarse || std::abs(e1 - e2) <= o.tolerance;
}

void Bins(int r, int& primary, int& secondary) {
  if (r < -15) {
    primary = 0;
    secondary = r >= -30 ? 1 : 0;
  } else if (r < 15) {
    primary = 2;
    secondary = r >= 0 ? 3 : 1;
  } else {
    primary = 4;
    secondary = r >= 30 ? 5 : 3;
  }
}

void ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                    const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                    const SupportGrid* prebuilt) {
  support.assign(static_cast<size_t>(nF > 0 && nS > 0 ? nF * nS * kBins : 0), 0);
  if (nF <= 0 || nS <= 0) return;
  static thread_local SupportGrid own;
  if (!prebuilt) BuildGrid(t2, nS, own);
  const SupportGrid& grid = prebuilt ? *prebuilt : own;
  const uint16_t* start = grid.start.data();
  const SupportGrid::Entry* entries = grid.entries.data();
  const int angleSpan = std::min(kAngleCells, (2 * o.tolerance) / kAngleCell + 2);
  const int secondSpan = std::min(kSecondCells, (2 * o.tolerance) / kSecondCell + 2);
  std::vector<int> best(static_cast<size_t>(nS) * kBins, kDistanceSlack);
  std::vector<int> supporters(static_cast<size_t>(nS) * kSupportBins);
  std::vector<uint8_t> touched(nS, 0);
  std::vector<int> touchedList;
  touchedList.reserve(nS);
  // Candidates left in each list-1 row: a row without any supports nothing.
  std::vector<int> rowCount(nF, 0);
  for (int i = 0; i < nF; ++i)
    for (int j = 0; j < nS; ++j) rowCount[i] += candidate[i * nS + j];
  // Rows with candidates left, in list-1 order.
  std::vector<int> live;
  live.reserve(nF);
  for (int i = 0; i < nF; ++i)
    if (rowCount[i] > 0) live.push_back(i);
  for (int i = 0; i < nF; ++i) {
    if (rowCount[i] == 0) continue;
    std::fill(supporters.begin(), supporters.end(), 0);
    const uint8_t* rowI = &candidate[i * nS];
    for (int k : live) {
      if (k == i || rowCount[k] == 0) continue;
      const PairEntry& a = t1[i * nF + k];
      const uint8_t* rowK = &candidate[k * nS];
      // Cells of distance a.d - 11 .. a.d + 11 and relative directions within
      // the tolerance of a's.
      const int dLow = DistanceCell(a.d >= kDistanceSlack - 1 ? a.d - (kDistanceSlack - 1) : 0);
      const int dHigh = DistanceCell(a.d + kDistanceSlack - 1);
      const int firstAngle = AngleCell<kAngleCell>(a.r1 - o.tolerance);
      const int firstSecond = AngleCell<kSecondCell>(a.r2 - o.tolerance);
      auto visit = [&](int from, int to) {
        for (const SupportGrid::Entry* b = entries + from; b != entries + to; ++b) {
          // Most entries fail on the candidates alone; the geometry is then
          // tested without branching, as few entries pass.
          if (!(rowI[b->j] & rowK[b->l])) continue;
          const int e1 = AngleDiff(b->e.r1, a.r1), e2 = AngleDiff(b->e.r2, a.r2);
          const int r = AngleDiff(a.t, b->e.t);
          const bool ok = (std::abs(a.d - b->e.d) < kDistanceSlack) &
                          (std::abs(e1) <= o.tolerance) & (std::abs(e2) <= o.tolerance) &
                          (o.coarse | (std::abs(e1 - e2) <= o.tolerance)) & (std::abs(r) <= kCandidateAngle);
          if (!ok) continue;
          const int dd = std::abs(a.d - b->e.d);
          int primary, secondary;
          Bins(r, primary, secondary);
          int* bj = &best[b->j * kBins];
          if (dd < bj[primary]) bj[primary] = dd;
          if (dd < bj[secondary]) bj[secondary] = dd;
          if (!touched[b->j]) {
            touched[b->j] = 1;
            touchedList.push_back(b->j);
          }
        }
      };
      // The cells within reach: per distance cell, angleSpan rows of first
      // directions, and in each the second-direction cells side by side (in
      // two pieces where they wrap round).
      int rowOffset[kAngleCells];
      for (int s = 0, angle = firstAngle; s < angleSpan; ++s, angle = angle + 1 < kAngleCells ? angle + 1 : 0)
        rowOffset[s] = angle * kSecondCells;
      const int last = firstSecond + secondSpan;
      const bool wraps = last > kSecondCells;
      for (int dc = dLow; dc <= dHigh; ++dc) {
        const uint16_t* cells = start + dc * kAngleCells * kSecondCells;
        for (int s = 0; s < angleSpan; ++s) {
          const uint16_t* row = cells + rowOffset[s];
          if (!wraps) {
            visit(row[firstSecond], row[last]);
          } else {
            visit(row[firstSecond], row[kSecondCells]);
            visit(row[0], row[last - kSecondCells]);
          }
        }
      }
      for (int j : touchedList) {
        int* bj = &best[j * kBins];
        int* s = &support[(i * nS + j) * kBins];
        for (int bin = 0; bin < kSupportBins; ++bin)
          if (bj[bin] < kDistanceSlack) {
            ++supporters[j * kSupportBins + bin];
            s[bin] += kDistanceWeight[bj[bin]];
          }
        for (int bin = 0; bin < kBins; ++bin) bj[bin] = kDistanceSlack;
        touched[j] = 0;
      }
      touchedList.clear();
    }
    for (int j = 0; j < nS; ++j) {
      if (!rowI[j]) continue;
      bool enough = false;
      for (int bin = 0; bin < kSupportBins; ++bin) enough = enough || supporters[j * kSupportBins + bin] >= kMinSupporters;
      if (!enough) {
        candidate[i * nS + j] = 0;
        --rowCount[i];
      }
    }
  }
}

}  // namespace ridge::match
