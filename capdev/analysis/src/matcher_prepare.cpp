/*
 * Builds, for every record in a list, a nearest-first table of its best neighbours plus
 * fixed-width lane copies of that table. Each record first gets a crowding weight: minus the
 * number of other records closer than 60. minuNeighbourStats folds that weight into the selection
 * key of every neighbour it scores, and BuildTable then gathers records within maxRadius and keeps
 * those with the highest keys. Sparse tables are rebuilt with a wider radius. Only after every
 * table exists does a mode-2 statistics pass replace each weight, because any earlier build would
 * read the replaced value.
 */
#include <cmath>
#include <utility>

#include "bsd_qsort.h"
#include "matcher.h"

namespace capan {
namespace {

// Sorts ascending by distance; both values fit in 16 bits, so the int difference cannot overflow.
int ByDistance(const void* a, const void* b) {
  const auto* x = static_cast<const NeighbourEntry*>(a);
  const auto* y = static_cast<const NeighbourEntry*>(b);
  return static_cast<int>(x->dist) - static_cast<int>(y->dist);
}

NeighbourEntry EntryFor(const MinuRecord& m, const MinuRecord& n, int index) {
  const double dx = n.x - m.x, dy = n.y - m.y;  // coordinates of a decoded record span 16 bits
  NeighbourEntry e{};
  e.relDir = static_cast<int16_t>(minuAngleToUnits(minuAngleWrap(std::atan2(dy, dx + 0.00001) - m.angle)));
  e.relRidge = static_cast<int16_t>(minuAngleToUnits(minuAngleWrap(static_cast<double>(m.angle) - n.angle)));
  e.dist = static_cast<uint16_t>(static_cast<int64_t>(std::sqrt(dx * dx + dy * dy) + 0.5) & 255);
  e.index = static_cast<uint8_t>(index);
  return e;
}

// Collects every other record within `radius` and keeps the `keep` best by selection key.
void BuildTable(MinuRecord* list, int n, int i, int64_t radius, int keep, int mode) {
  MinuRecord& m = list[i];
  m.neighCount = 0;
  m.sectors = 0;
  // Collection stops once kMaxCollected candidates are held, so later list positions are then
  // never considered.
  NeighbourEntry e[kMaxCollected] = {};
  int count = 0;
  const int64_t limit = radius * radius;
  for (int j = 0; j < n && count < kMaxCollected; ++j) {
    if (j == i) continue;
    const int64_t dx = list[j].x - m.x, dy = list[j].y - m.y;
    if (dx * dx + dy * dy <= limit) e[count++] = EntryFor(m, list[j], j);
  }
  // Writes each candidate's key in modes 0 and 1, which the selection below reads.
  minuNeighbourStats(list, m, e, count, mode);
  if (count > keep) {
    auto key = [&](int pos) { return list[e[pos].index].key; };
    // Partial selection works only on the smaller side. With count 20 and keep 15, five passes
    // pull the lowest remaining key to positions 19 down to 15. Otherwise keep passes pull the
    // highest to the front. Either way the first keep slots end up holding the highest keys.
    if (count - keep <= keep) {
      for (int s = count - 1; s >= keep; --s) {
        int pick = s;
        for (int t = s - 1; t >= 0; --t)
          if (key(t) < key(pick)) pick = t;
        std::swap(e[s], e[pick]);
      }
    } else {
      for (int s = 0; s < keep; ++s) {
        int pick = s;
        for (int t = s + 1; t < count; ++t)
          if (key(t) > key(pick)) pick = t;
        std::swap(e[s], e[pick]);
      }
    }
    count = keep;
  }
  for (int k = 0; k < count; ++k) m.neigh[k] = e[k];
  m.neighCount = static_cast<int8_t>(count);
  // Nearest first; BuildLanes rejects a table whose distances decrease.
  bsdQsort(m.neigh, static_cast<size_t>(count), sizeof(NeighbourEntry), ByDistance);
}

// The lanes of a record's neighbour table (see MinuRecord).
void BuildLanes(MinuRecord& m) {
  m.lanesReady = false;
  constexpr int kOutOfReach = 0x7FFF;
  bool ready = m.neighCount >= 0 && m.neighCount <= kMaxNeighbours;
  for (int k = 0; k < 16; ++k) {
    const bool used = ready && k < m.neighCount;
    m.laneDist[k] = static_cast<int16_t>(used ? m.neigh[k].dist : kOutOfReach);
    m.laneDir[k] = static_cast<int16_t>(used ? m.neigh[k].relDir : 0);
    m.laneRidge[k] = static_cast<int16_t>(used ? m.neigh[k].relRidge : 0);
    if (!used) continue;
    const NeighbourEntry& e = m.neigh[k];
    // Assigned, not combined: after one failing entry, ready is false, every later lane becomes
    // padding and the record stays not ready.
    ready = e.dist <= 255 && e.relDir >= -255 && e.relDir <= 255 && e.relRidge >= -255 && e.relRidge <= 255 &&
            (k == 0 || m.neigh[k - 1].dist <= e.dist);
  }
  m.lanesReady = ready;
}

}  // namespace

int matchPrepareList(MinuRecord* list, int n, const AlgParams& p) {
  // Clamped to 0..kMaxNeighbours, e.g. maxNeigh 20 keeps 15.
  const int keep = p.maxNeigh < 0 ? 0 : (p.maxNeigh > kMaxNeighbours ? kMaxNeighbours : p.maxNeigh);
  for (int i = 0; i < n; ++i) {
    int close = 0;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const int64_t dx = list[j].x - list[i].x, dy = list[j].y - list[i].y;
      if (dx * dx + dy * dy < 3600) ++close;
    }
    list[i].weight = static_cast<float>(-close);
  }
  for (int i = 0; i < n; ++i) BuildTable(list, n, i, p.maxRadius, keep, 0);
  // With the defaults (keep 15, radius 145), a record with fewer than 11 neighbours is rebuilt in
  // mode 1 with radius 220, and the new table replaces the old one.
  for (int i = 0; i < n; ++i)
    if (list[i].neighCount < keep - 4) BuildTable(list, n, i, static_cast<int64_t>(p.maxRadius) + 75, keep, 1);
  for (int i = 0; i < n; ++i) minuNeighbourStats(list, list[i], list[i].neigh, list[i].neighCount, 2);
  for (int i = 0; i < n; ++i) BuildLanes(list[i]);
  return 0;
}

}  // namespace capan
