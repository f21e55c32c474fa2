/*
 * Angle helpers and per-record neighbour statistics, in units of 512 per turn. minuNeighbourStats
 * averages the distances (scaled by 32) and the relative directions of a record's entries. In mode
 * 2 it stores the RMS angular deviation as the record's weight, together with the longest run of
 * occupied direction sectors. In the other modes it writes a selection key into each neighbour's
 * record instead.
 */
#include <cmath>
#include <cstdlib>

#include "matcher.h"

namespace capan {

double minuAngleWrap(double a) {
  if (a > M_PI) return a - 2 * M_PI;
  if (a < -M_PI) return a + 2 * M_PI;
  return a;
}

// Eight sectors of 64 units each; e.g. 100 gives 1, -1 gives 7 and -100 gives 6.
int matchSectorBin(int v) { return v >= 0 ? v / 64 : 7 + v / 64; }

int matchSectorRun(const uint8_t bins[8]) {
  int best = 0, run = 0;
  // Twelve steps wrap past bin 7, so a run spanning bins 7 and 0 counts: occupied 5, 6, 7, 0, 1
  // gives 5. A run of nine or more means all eight bins are occupied.
  for (int step = 0; step < 12; ++step) {
    if (bins[step % 8]) {
      ++run;
    } else {
      if (run > best) best = run;
      run = 0;
    }
  }
  return run >= 9 ? 8 : best;
}

void minuNeighbourStats(MinuRecord* list, MinuRecord& m, const NeighbourEntry* e, int k, int mode) {
  constexpr double kUnit = 2 * M_PI / 512;
  uint8_t bins[8] = {};
  if (mode == 2) m.sectors = 0;
  uint32_t sd = 0, sdd = 0;
  float sc = 0, ss = 0;
  for (int i = 0; i < k; ++i) {
    // Keys are zeroed first, so in mode 2 they stay zero.
    list[e[i].index].key = 0;
    const double a = e[i].relDir * kUnit;
    if (mode == 2) {
      const int bin = matchSectorBin(e[i].relDir);
      if (bin >= 0 && bin < 8) bins[bin] = static_cast<uint8_t>(bins[bin] + 1);
    }
    const uint32_t d32 = 32u * e[i].dist;
    sd += d32;
    sdd += d32 * d32;
    sc += static_cast<float>(std::cos(a));
    ss += static_cast<float>(std::sin(a));
  }
  uint32_t meanD = 0;
  int spread = 0;
  float meanA = 0;
  if (k > 0) {
    const uint32_t uk = static_cast<uint32_t>(k);
    meanD = (sd + uk / 2) / uk;
    const uint32_t meanSq = (sdd + uk / 2) / uk;
    const uint32_t var = meanSq - meanD * meanD;  // wraps when rounding makes it negative
    spread = static_cast<int>(std::sqrt(static_cast<double>(var)) + 0.5);
    meanA = static_cast<float>(std::atan2(static_cast<double>(ss) / k, static_cast<double>(sc) / k + 0.0001));
  }
  double dev = 0;
  for (int i = 0; i < k; ++i) {
    const double w = minuAngleWrap(e[i].relDir * kUnit - meanA);
    dev += w * w;
  }
  // With k at 0 this gives 0 instead of dividing by zero.
  const float r = static_cast<float>(std::sqrt(dev / (k + 0.0000001)));
  if (mode == 2) {
    m.weight = r;
    m.sectors = static_cast<uint8_t>(matchSectorRun(bins));
    return;
  }
  const float sp = static_cast<float>(spread) + 0.00001f;
  const float rp = r + 0.00001f;
  for (int i = 0; i < k; ++i) {
    MinuRecord& n = list[e[i].index];
    const double a = e[i].relDir * kUnit;
    const int64_t distTerm = 6 * std::llabs(static_cast<int64_t>(32) * e[i].dist - static_cast<int64_t>(meanD));
    const double v = distTerm / sp + 2 * std::fabs(a - meanA) / rp - e[i].dist * 0.33333334f;
    n.key = static_cast<float>(0.6f * n.weight + v);
  }
}

}  // namespace capan
