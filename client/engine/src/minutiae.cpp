// Ridge endings and bifurcations on the skeleton, with their directions and
// extra bytes, and the filters that drop doubtful ones.
#include <algorithm>
#include <cstdlib>

#include "geometry.h"
#include "ridge_trace.h"
#include "stages.h"

namespace clientengine {
namespace {

// Direction of a bifurcation: its three branches are traced one after the
// other; the result lies halfway between the two closest branches.
int BifurcationDirection(Image& n, Point j, const EngineContext& c) {
  // The junction is marked first so that no branch trace steps back onto it. Restore later puts
  // back every pixel set to 255, leaving the skeleton as it was.
  std::vector<Point> visited = {j};
  n.at(j.x, j.y) = 255;
  int directions[3];
  bool valid = true;
  for (int b = 0; b < 3; ++b) {
    Point cur = j, next;
    int steps = 0;
    std::vector<Point> cleared;
    // Marked pixels are not stepped on again, so the three passes follow three different branches.
    // A trace stops after endingTraceLength steps, when no step is left, or, from the fourth step
    // on, at a pixel whose crossing number is not 1.
    while (steps < c.endingTraceLength && NextStep(n, cur, next)) {
      if (steps >= 3 && CrossingNumber(n, next.x, next.y) != 1) break;
      if (steps == 0) {
        const bool vertical = next.x == cur.x, horizontal = next.y == cur.y;
        // On a straight first step out of the junction, the two side neighbours of that step are
        // cleared so the trace cannot slip into a neighbouring branch. They are restored once two
        // steps have been taken.
        if (vertical || horizontal)
          for (int s : {-1, 1}) {
            const Point side = vertical ? Point{next.x + s, next.y} : Point{next.x, next.y + s};
            if (Black(n, side.x, side.y)) n.at(side.x, side.y) = 255, cleared.push_back(side);
          }
      }
      cur = next;
      n.at(cur.x, cur.y) = 255;
      visited.push_back(cur);
      if (++steps == 2) Restore(n, cleared), cleared.clear();
    }
    Restore(n, cleared);
    // One branch shorter than bifurcationMinimumBranch leaves the bifurcation without a direction.
    // The other branches are still traced so that every mark is undone.
    if (steps < c.bifurcationMinimumBranch) valid = false;
    directions[b] = Direction(cur.x - j.x, cur.y - j.y);
  }
  Restore(n, visited);
  if (!valid) return kNone;
  const int d01 = FoldDirection(directions[0] - directions[1]), d02 = FoldDirection(directions[0] - directions[2]),
            d12 = FoldDirection(directions[1] - directions[2]);
  const int smallest = std::min({d01, d02, d12}), largest = std::max({d01, d02, d12});
  // Two branches with equal directions, or three whose largest folded difference is under 60, give
  // no direction.
  if (smallest == 0 || largest < 60) return kNone;
  // a and b are the directions of the two branches whose folded difference is the smallest.
  const int a = smallest == d01 ? directions[0] : smallest == d02 ? directions[0] : directions[1];
  const int b = smallest == d01 ? directions[1] : directions[2];
  // Directions run 0..239, so the midpoint of two more than 120 apart is taken across 0. For
  // example, 230 and 10 give (230 + 10 + 240) / 2 % 240 = 140 % 240 = 140? No: (480) / 2 = 240,
  // and 240 % 240 = 0.
  return std::abs(a - b) <= 120 ? (a + b) / 2 : ((a + b + 240) / 2) % 240;
}

// Mean folded orientation difference between the point and every valid orientation in its window
// clipped to the image, scaled so that 60 maps to 255 and capped at 254. A point without an
// orientation gets 0.
uint8_t OrientationDeviation(const Image& m, int x, int y, int radius) {
  const int own = OrientationOf(m.at(x, y));
  if (own < 0) return 0;
  int64_t sum = 0, count = 0;
  for (int yy = std::max(0, y - radius); yy <= std::min(m.height - 1, y + radius); ++yy)
    for (int xx = std::max(0, x - radius); xx <= std::min(m.width - 1, x + radius); ++xx) {
      const int o = OrientationOf(m.at(xx, yy));
      if (o >= 0) sum += FoldOrientation(o - own), ++count;
    }
  // count is at least 1 here, because the centre pixel has a valid orientation and lies in its own
  // window.
  return uint8_t(std::min<int64_t>(254, sum * 255 / (60 * count)));
}

}  // namespace

int DetectMinutiae(Image& n, const Image& m, const Image* ridgeMap, const EngineContext& c, Minutia* out,
                   int capacity) {
  int count = 0;
  // The traces leave the skeleton as they found it.
  for (int y = 2; y < n.height - 2; ++y)
    if (!ForEachBlack(n, y, 2, n.width - 2, [&](int x) {
          if (IsBackground(m.at(x, y))) return Visited::Unchanged;
          const int cn = CrossingNumber(n, x, y);
          if (cn != 1 && cn != 3) return Visited::Unchanged;
          // Once out holds capacity minutiae the scan stops, and the count so far is returned.
          if (count == capacity) return Visited::Stop;
          Minutia& mi = out[count++];
          mi = Minutia{x, y, cn == 1 ? kEnding : kBifurcation, kNone, kNone, kNone, 0};
          if (cn == 1) {
            const std::vector<Point> path = TraceEnding(n, {x, y}, c.endingTraceLength);
            Restore(n, path);
            // An ending whose trace is shorter than endingMinimumTrace keeps direction kNone,
            // which FilterMinutiae removes.
            if (int(path.size()) >= c.endingMinimumTrace)
              mi.direction = uint8_t(Direction(path.back().x - x, path.back().y - y));
          } else {
            mi.direction = uint8_t(BifurcationDirection(n, {x, y}, c));
          }
          if (c.orientationDeviation) mi.deviation = OrientationDeviation(m, x, y, c.minutiaDeviationRadius);
          if (c.ridgeMap && ridgeMap && !ridgeMap->pixels.empty()) mi.ridge = ridgeMap->at(x, y);
          return Visited::Unchanged;
        }))
      return count;
  return count;
}

int FilterMinutiae(Minutia* mi, int count, const Image& m, const EngineContext& c) {
  std::vector<bool> removed(count);
  for (int i = 0; i < count; ++i) removed[i] = mi[i].direction == kNone;
  // Crowding, counted over all detected minutiae.
  std::vector<bool> crowded(count);
  for (int i = 0; i < count; ++i) {
    int near = 0;
    for (int j = 0; j < count; ++j)
      if (j != i && PairDistance(mi[i].x - mi[j].x, mi[i].y - mi[j].y) < c.crowdingRadius) ++near;
    crowded[i] = near > c.crowdingLimit;
  }
  for (int i = 0; i < count; ++i) removed[i] = removed[i] || crowded[i];
  // Opposed close pairs.
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      if (removed[i] || removed[j]) continue;
      const bool bothBifurcations = mi[i].kind == kBifurcation && mi[j].kind == kBifurcation;
      const int limit = bothBifurcations ? c.closeBifurcationDistance : c.closePairDistance;
      if (PairDistance(mi[i].x - mi[j].x, mi[i].y - mi[j].y) >= limit) continue;
      // A difference near 120 of 240 means the two point in opposite directions, so both are
      // removed.
      const int d = ((mi[i].direction - mi[j].direction) % 240 + 240) % 240;
      if (std::abs(d - 120) < c.oppositeDirectionLimit) removed[i] = removed[j] = true;
    }
  // Border: the whole window must lie on print.
  const int r = c.borderMargin;
  for (int i = 0; i < count; ++i) {
    if (removed[i]) continue;
    const int x = mi[i].x, y = mi[i].y;
    // A minutia whose window does not fit inside the image is removed outright.
    if (x < r || y < r || x >= m.width - r || y >= m.height - r) {
      removed[i] = true;
      continue;
    }
    for (int yy = y - r; yy <= y + r && !removed[i]; ++yy)
      for (int xx = x - r; xx <= x + r; ++xx)
        if (IsBackground(m.at(xx, yy))) {
          removed[i] = true;
          break;
        }
  }
  int kept = 0;
  // Kept minutiae are moved to the front of mi in their original order, and their number is
  // returned.
  for (int i = 0; i < count; ++i)
    if (!removed[i]) mi[kept++] = mi[i];
  return kept;
}

}  // namespace clientengine
