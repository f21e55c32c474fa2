#include "pairs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geometry.h"
#include "vector4.h"

namespace clientengine {
namespace {

// Mod(v, kAngles) for v within two turns either way, without a division.
int WrapAngle(int v) {
  if (v < 0) v += kAngles;
  if (v < 0) v += kAngles;
  if (v >= kAngles) v -= kAngles;
  return v;
}

// `pq` is Direction(b - a), 0..239.
Pair MakePair(const Minutia& a, const Minutia& b, int ia, int ib, int distance, int pq) {
  const int dx = b.x - a.x, dy = b.y - a.y;
  // The opposite direction is half a turn on, except for a point to itself.
  const int qp = dx != 0 || dy != 0 ? WrapAngle(pq + 120) : Direction(-dx, -dy);
  return Pair{int16_t(distance), int16_t(ia), int16_t(ib), int16_t(pq >= 120 ? pq - 120 : pq),
              int16_t(WrapAngle(pq - a.direction)), int16_t(WrapAngle(qp - b.direction))};
}

// PairDistance and Direction of the offsets of less than kNear pixels along
// each axis, taken from them once: the distance depends on the lengths of the
// components alone, the direction on them and the quadrant.
constexpr int kNear = 128;
struct NearOffset {
  uint8_t distance;
  uint8_t direction;  // Direction(|dx|, |dy|), 0..60
};
const NearOffset* NearOffsets() {
  static const NearOffset* table = [] {
    static NearOffset t[kNear * kNear];
    for (int y = 0; y < kNear; ++y)
      for (int x = 0; x < kNear; ++x) t[y * kNear + x] = {uint8_t(PairDistance(x, y)), uint8_t(Direction(x, y))};
    return t;
  }();
  return table;
}

// Direction(dx, dy) from t = Direction(|dx|, |dy|), by the quadrant rules Direction applies.
int InQuadrant(int t, int dx, int dy) {
  const int d = dx >= 0 ? (dy >= 0 ? t : 240 - t) : (dy >= 0 ? 120 - t : 120 + t);
  return d >= 240 ? d - 240 : d;
}

// Squared sums (of components capped at 255, as PairDistance takes them)
// whose pair distance surely lies outside minimum..maximum, told without a
// square root: below `nearer` the distance is at most minimum - 1, from
// `farther` on at least maximum + 1.
struct DistanceBounds {
  int nearer = 0, farther = INT32_MAX;
  DistanceBounds(int minimum, int maximum) {
    if (minimum >= 2) nearer = (minimum - 1) * (minimum - 1);
    if (maximum >= 0 && maximum < 255) farther = (maximum + 1) * (maximum + 1);
  }
};

// keep[j] = 1 for each j of from..n-1 whose offset from (x, y) is not surely
// outside the distance bounds (nearer, farther), else 0: a loop the compiler
// turns into vector code, so that the pairs loop visits only these. It runs
// on in whole blocks of kMarkBlock past n, into the room the arrays keep for it.
CLIENTENGINE_VECTOR_CLONES
void MarkCandidates(const int32_t* xs, const int32_t* ys, int from, int n, int x, int y, int nearer, int farther,
                    uint8_t* keep) {
  const int end = from + (n - from + kMarkBlock - 1) / kMarkBlock * kMarkBlock;
  for (int j = from; j < end; ++j) {
    const int dx = std::min(std::abs(xs[j] - x), 255), dy = std::min(std::abs(ys[j] - y), 255);
    const int sq = dx * dx + dy * dy;
    keep[j] = uint8_t(sq >= nearer && sq < farther);
  }
}

// Rounds half away from zero.
int RoundedQuotient(int64_t v, int64_t d) { return int(v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d)); }

struct Turn {
  int cos, sin;  // times 10000
};
Turn TurnOf(int rho) {
  const double a = rho * 1.5 * M_PI / 180.0;
  return {int(std::lround(std::cos(a) * 10000)), int(std::lround(std::sin(a) * 10000))};
}

}  // namespace

void BuildPairs(TemplateSlot& slot, const PairRange& range, PairScratch& scratch) {
  const FeatureSet& fs = *slot.set;
  const int n = fs.minutiaCount;
  int kinds = 0, deviation = 0, ridge = 0, minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (int i = 0; i < n; ++i) {
    const Minutia& m = fs.minutiae[i];
    kinds += m.kind != 0, deviation += m.deviation != kNone, ridge += m.ridge != kNone;
    if (i == 0 || m.x < minX) minX = m.x;
    if (i == 0 || m.x > maxX) maxX = m.x;
    if (i == 0 || m.y < minY) minY = m.y;
    if (i == 0 || m.y > maxY) maxY = m.y;
  }
  slot.kinds = n > 0 && 2 * kinds >= n;
  slot.deviation = n > 0 && 2 * deviation >= n;
  slot.ridge = n > 0 && 2 * ridge >= n;
  slot.grid = fs.gridWidth > 0 && fs.gridHeight > 0;
  slot.header = fs.header != kNone;
  slot.centreX = (minX + maxX) / 2;
  slot.centreY = (minY + maxY) / 2;

  std::vector<Pair>& made = scratch.made;
  made.clear();
  const bool capWhileMaking = range.cap > 0 && !range.capAfterSort;
  const DistanceBounds bounds(range.minimum, range.maximum);
  const NearOffset* near = NearOffsets();
  int32_t *xs = scratch.xs, *ys = scratch.ys;
  uint8_t* keep = scratch.keep;
  for (int i = 0; i < n; ++i) xs[i] = fs.minutiae[i].x, ys[i] = fs.minutiae[i].y;
  std::fill(xs + n, xs + n + kMarkBlock, 0), std::fill(ys + n, ys + n + kMarkBlock, 0);
  for (int i = 0; i < n && !(capWhileMaking && int(made.size()) >= range.cap); ++i) {
    MarkCandidates(xs, ys, i + 1, n, xs[i], ys[i], bounds.nearer, bounds.farther, keep);
    for (int j = i + 1; j < n; ++j) {
      if (!keep[j]) continue;
      const Minutia &a = fs.minutiae[i], &b = fs.minutiae[j];
      const int dx = b.x - a.x, dy = b.y - a.y;
      const unsigned ax = unsigned(std::abs(dx)), ay = unsigned(std::abs(dy));
      int d, t;
      if (ax < kNear && ay < kNear) {
        const NearOffset o = near[ay * kNear + ax];
        d = o.distance, t = o.direction;
      } else {
        d = PairDistance(dx, dy);
        t = Direction(int(ax), int(ay));
      }
      if (d < range.minimum || d > range.maximum) continue;
      made.push_back(MakePair(a, b, i, j, d, InQuadrant(t, dx, dy)));
      if (range.bothDirections) made.push_back(MakePair(b, a, j, i, d, InQuadrant(t, -dx, -dy)));
      if (capWhileMaking && int(made.size()) >= range.cap) break;
    }
  }
  // Counting sort by distance; pairs of equal distance in reverse order of making.
  std::vector<Pair>& byDistance = scratch.byDistance;
  int counts[257] = {};
  for (const Pair& p : made) ++counts[p.distance + 1];
  for (int d = 1; d <= 256; ++d) counts[d] += counts[d - 1];
  byDistance.resize(made.size());
  for (auto it = made.rbegin(); it != made.rend(); ++it) byDistance[size_t(counts[it->distance]++)] = *it;
  if (range.cap > 0 && range.capAfterSort && int(byDistance.size()) > range.cap / 2 * 2)
    byDistance.resize(range.cap / 2 * 2);

  // Then into bucket order: by first relative angle, by distance within each bucket.
  slot.longest = byDistance.empty() ? 0 : byDistance.back().distance;
  slot.bucketStart.assign(kAngles + 1, 0);
  for (const Pair& p : byDistance) ++slot.bucketStart[p.firstAngle + 1];
  for (int a = 1; a <= kAngles; ++a) slot.bucketStart[a] += slot.bucketStart[a - 1];
  int fill[kAngles];
  std::copy(slot.bucketStart.begin(), slot.bucketStart.end() - 1, fill);
  slot.pairs.resize(byDistance.size());
  for (const Pair& p : byDistance) slot.pairs[size_t(fill[p.firstAngle]++)] = p;
  slot.bucketDistance.assign(slot.pairs.size() + kBucketPad, kNoDistance);
  slot.bucketSecond.assign(slot.pairs.size() + kBucketPad, 0);
  for (size_t k = 0; k < slot.pairs.size(); ++k) {
    slot.bucketDistance[k] = int16_t(slot.pairs[k].distance);
    slot.bucketSecond[k] = int16_t(slot.pairs[k].secondAngle);
  }
}

void RotateSlot(TemplateSlot& slot, int rho, bool turnGrid, std::vector<uint8_t>& gridCopy) {
  FeatureSet& fs = *slot.set;
  const Turn t = TurnOf(rho);
  auto turn = [&](Minutia& m) {
    const int dx = m.x - slot.centreX, dy = m.y - slot.centreY;
    m.x = slot.centreX + RoundedQuotient(int64_t(dx) * t.cos - int64_t(dy) * t.sin, 10000);
    m.y = slot.centreY + RoundedQuotient(int64_t(dy) * t.cos + int64_t(dx) * t.sin, 10000);
    if (m.direction < kAngles) m.direction = uint8_t((m.direction + rho) % kAngles);
  };
  for (int i = 0; i < fs.minutiaCount; ++i) turn(fs.minutiae[i]);
  for (int i = 0; i < fs.singularCount; ++i) turn(fs.singular[i]);
  if (!turnGrid || fs.gridWidth <= 0 || fs.gridHeight <= 0) return;
  // The grid becomes square; each cell takes the source cell under its back-turned centre.
  const int side = std::max(fs.gridWidth, fs.gridHeight);
  gridCopy.assign(fs.grid, fs.grid + kGrid * kGrid);
  const std::vector<uint8_t>& src = gridCopy;
  std::memset(fs.grid, kNone, kGrid * kGrid);
  const double cx = side / 2.0, cy = side / 2.0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const int sx = int(std::floor(cx + (dx * t.cos + dy * t.sin) / 10000.0));
      const int sy = int(std::floor(cy + (dy * t.cos - dx * t.sin) / 10000.0));
      if (sx < 0 || sy < 0 || sx >= fs.gridWidth || sy >= fs.gridHeight) continue;
      const uint8_t o = src[sy * kGrid + sx];
      fs.grid[y * kGrid + x] = o < 120 ? uint8_t((o + rho) % 120) : o;
    }
  fs.gridWidth = fs.gridHeight = side;
}

void ShiftSlot(TemplateSlot& slot, int dx, int dy, std::vector<uint8_t>& gridCopy) {
  FeatureSet& fs = *slot.set;
  for (int i = 0; i < fs.minutiaCount; ++i) fs.minutiae[i].x += dx, fs.minutiae[i].y += dy;
  for (int i = 0; i < fs.singularCount; ++i) fs.singular[i].x += dx, fs.singular[i].y += dy;
  if (fs.gridWidth <= 0 || fs.gridHeight <= 0) return;
  const int bx = RoundedQuotient(dx, 16), by = RoundedQuotient(dy, 16);
  gridCopy.assign(fs.grid, fs.grid + kGrid * kGrid);
  const std::vector<uint8_t>& src = gridCopy;
  for (int y = 0; y < fs.gridHeight; ++y)
    for (int x = 0; x < fs.gridWidth; ++x) {
      const int sx = x - bx, sy = y - by;
      fs.grid[y * kGrid + x] =
          sx >= 0 && sy >= 0 && sx < fs.gridWidth && sy < fs.gridHeight ? src[sy * kGrid + sx] : kNone;
    }
}

int GridSimilarity(const FeatureSet& a, const FeatureSet& b) {
  const int w = std::min(a.gridWidth, b.gridWidth), h = std::min(a.gridHeight, b.gridHeight);
  int64_t sum = 0, cells = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int oa = a.grid[y * kGrid + x], ob = b.grid[y * kGrid + x];
      if (oa >= 120 || ob >= 120) continue;
      int d = FoldOrientation(oa - ob);
      if (d < 5) d = 0;
      if (d > 50) d = 60;
      sum += 60 - d, ++cells;
    }
  return cells ? int(sum * 1000 / (60 * cells)) : 1000;
}

}  // namespace clientengine
