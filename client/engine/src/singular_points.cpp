// Singular points: Poincaré index on the block orientation field, then the
// position in pixels by the orientation disorder and a direction along the
// straightest ray.
#include <cstdlib>

#include "geometry.h"
#include "stages.h"

namespace clientengine {
namespace {

// Neighbours of the centre block in clockwise order, so successive entries are adjacent on the
// ring.
constexpr int kRing8[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
// The border of the 5 x 5 square without its four corners, also clockwise.
constexpr int kRing12[12][2] = {{-1, -2}, {0, -2}, {1, -2}, {2, -1}, {2, 0},  {2, 1},
                                {1, 2},   {0, 2},  {-1, 2}, {-2, 1}, {-2, 0}, {-2, -1}};

// Poincaré index of a ring: each step taken the shorter way round (an exact
// half turn makes the index 0), summed and divided by 120.
template <int N>
int PoincareIndex(const BlockField& f, int bx, int by, const int (&ring)[N][2]) {
  auto at = [&](int k) { return int(f.orientation[size_t(by + ring[k][1]) * f.width + bx + ring[k][0]]); };
  // Starting from the last ring entry makes the first step close the loop, so the steps add up to
  // a whole number of half turns of 120.
  int prev = at(N - 1), total = 0;
  for (int k = 0; k < N; ++k) {
    const int o = at(k);
    int step = o - prev;
    // Orientations repeat every 120, so a step of 70 counts as -50 and one of -70 as 50. With
    // steps of 10 all round the 12-ring, the total is 120 and the index is 1.
    if (step > 60) step -= 120;
    else if (step < -60) step += 120;
    else if (step == 60 || step == -60) return 0;
    total += step;
    prev = o;
  }
  // The folded steps sum to a multiple of 120, so this division is exact.
  return total / 120;
}

// Sums the folded orientation differences from the centre over the square window. A centre without
// orientation (negative) scores 0, and neighbours without orientation are skipped.
int Disorder(const Image& m, int x, int y, int radius) {
  const int own = OrientationOf(m.at(x, y));
  if (own < 0) return 0;
  int sum = 0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      if (!m.Inside(x + dx, y + dy)) continue;
      const int o = OrientationOf(m.at(x + dx, y + dy));
      if (o >= 0) sum += FoldOrientation(o - own);
    }
  return sum;
}

// Direction towards the point of the circle whose ray back to the centre
// follows the orientation field best.
int RayDirection(const Image& m, int cx, int cy, int length) {
  int best = kNone;
  int64_t bestSum = 0, bestCount = 0;
  for (int dy = -length; dy <= length; ++dy)
    for (int dx = -length; dx <= length; ++dx) {
      // Keeps the offsets near the circle of radius `length`. For a length of 4, (4, 0), (3, 3),
      // (2, 3) and (4, 1) pass, but (4, 2) does not, since |20 - 16| = 4.
      if (std::abs(dx * dx + dy * dy - length * length) >= length) continue;
      // The ray's direction is taken modulo 120 so that it can be compared with the orientations.
      const int lineOrientation = Direction(dx, dy) % 120;
      int64_t sum = 0, count = 0;
      for (int t = 1; t <= length; ++t) {
        // Steps t / length of the way out, rounded to the nearest pixel. For a length of 4 and dx
        // = 3, t = 1 gives 1 and t = 2 gives 2.
        const int x = cx + (dx * t + (dx >= 0 ? length / 2 : -length / 2)) / length;
        const int y = cy + (dy * t + (dy >= 0 ? length / 2 : -length / 2)) / length;
        if (!m.Inside(x, y)) continue;
        const int o = OrientationOf(m.at(x, y));
        if (o < 0) continue;
        sum += FoldOrientation(o - lineOrientation), ++count;
      }
      if (count == 0) continue;
      // Compares the mean deviations sum / count by cross-multiplying, so there is no division. On
      // a tie, the ray found first stays.
      if (best == kNone || sum * bestCount < bestSum * count) best = Direction(dx, dy), bestSum = sum, bestCount = count;
    }
  return best;
}

}  // namespace

std::vector<BlockSingular> FindBlockSingularPoints(const BlockField& f) {
  std::vector<BlockSingular> points;
  for (int by = 2; by < f.height - 2; ++by)
    for (int bx = 2; bx < f.width - 2; ++bx) {
      // The 3 x 3 core and the 12-ring must all have an orientation.
      bool complete = true;
      for (int dy = -2; dy <= 2 && complete; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          if (std::abs(dx) == 2 && std::abs(dy) == 2) continue;
          if (f.orientation[size_t(by + dy) * f.width + bx + dx] == kNone) {
            complete = false;
            break;
          }
        }
      if (!complete) continue;
      const int inner = PoincareIndex(f, bx, by, kRing8);
      const int outer = PoincareIndex(f, bx, by, kRing12);
      // Both indices must be non-zero and of the same sign.
      if (outer == 0 || !(inner == outer || (inner > 0) == (outer > 0)) || inner == 0) continue;
      // The kind is 1 or 2 for an index of 1 or 2, 3 for -1, and 0 for any other index.
      points.push_back({bx, by, outer == 1 || outer == 2 ? outer : outer == -1 ? 3 : 0});
    }
  return points;
}

int LocateSingularPoints(const std::vector<BlockSingular>& blocks, const Image& m, const EngineContext& c,
                         Minutia* out, int capacity) {
  // Joins blocks of the same kind that touch, including diagonally (squared distance under 4),
  // into groups, growing `members` while it is walked.
  std::vector<int> group(blocks.size(), -1);
  int count = 0;
  for (size_t start = 0; start < blocks.size(); ++start) {
    if (group[start] >= 0) continue;
    std::vector<size_t> members = {start};
    group[start] = int(start);
    for (size_t k = 0; k < members.size(); ++k)
      for (size_t j = 0; j < blocks.size(); ++j) {
        if (group[j] >= 0 || blocks[j].kind != blocks[start].kind) continue;
        const int dx = blocks[j].bx - blocks[members[k]].bx, dy = blocks[j].by - blocks[members[k]].by;
        if (dx * dx + dy * dy < 4) group[j] = int(start), members.push_back(j);
      }
    // Takes the most disordered pixel of the group's blocks. A strictly greater score is needed to
    // move, so the first maximum wins.
    int bestX = -1, bestY = -1, bestScore = -1;
    for (size_t j : members)
      for (int y = blocks[j].by * kBlock; y < (blocks[j].by + 1) * kBlock; ++y)
        for (int x = blocks[j].bx * kBlock; x < (blocks[j].bx + 1) * kBlock; ++x)
          if (int s = Disorder(m, x, y, c.singularSearchRadius); s > bestScore) bestScore = s, bestX = x, bestY = y;
    // The guard square is centred on the first winner and keeps its score, so only a better pixel
    // replaces it.
    const int cx = bestX, cy = bestY;
    for (int y = cy - c.singularGuardRadius; y <= cy + c.singularGuardRadius; ++y)
      for (int x = cx - c.singularGuardRadius; x <= cx + c.singularGuardRadius; ++x)
        if (m.Inside(x, y))
          if (int s = Disorder(m, x, y, c.singularSearchRadius); s > bestScore) bestScore = s, bestX = x, bestY = y;
    // When `out` is full, the remaining groups are dropped.
    if (count == capacity) break;
    out[count++] = Minutia{bestX, bestY, blocks[start].kind, uint8_t(RayDirection(m, bestX, bestY, c.singularRayLength)),
                           kNone, kNone, 0};
  }
  return count;
}

}  // namespace clientengine
