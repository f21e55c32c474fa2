/*
 * Picks node positions whose averaged direction is strongest within a radius, using non-maximum
 * suppression. A counting sort buckets the nodes into a grid of ri x ri cells, so each
 * neighbourhood search touches only the 3 x 3 cells around a candidate. A first pass averages each
 * candidate's direction vector and weight over its neighbourhood. A second pass keeps a candidate
 * only when no neighbour is stronger and, among equals, it lies nearest their centroid.
 */
#include "legacy/candidates.h"

#include <algorithm>

namespace ridge::legacy {
namespace {

struct CandidateGrid {
  int ri, columns, rows;
  std::vector<int> start;  // first candidate of each cell; one more at the end

  template <class Fn>
  void ForNeighbourhood(const std::vector<Candidate>& all, int i, int limit, Fn fn) const {
    const Candidate& c = all[i];
    const int gx = c.x / ri, gy = c.y / ri;
    for (int y = std::max(gy - 1, 0); y <= std::min(gy + 1, rows - 1); ++y)
      for (int x = std::max(gx - 1, 0); x <= std::min(gx + 1, columns - 1); ++x)
        for (int j = start[y * columns + x]; j < start[y * columns + x + 1]; ++j) {
          const int dx = int16_t(all[j].x - c.x), dy = int16_t(all[j].y - c.y);
          // The candidate itself lies at distance 0, so fn always visits it.
          if (dx * dx + dy * dy <= limit) fn(j);
        }
  }
};

}  // namespace

std::vector<Candidate> SelectCandidates(const PixelPlane& plane, const Probes& probes,
                                        const std::vector<NodePosition>& nodes) {
  const int ri = probes.ri;
  // Rounds up: with a width of 256 and ri 12 there are 255 / 12 + 1 = 22 columns.
  CandidateGrid grid{ri, (kWidth - 1) / ri + 1, (kHeight - 1) / ri + 1, {}};
  const int cells = grid.columns * grid.rows;
  auto cellOf = [&](const NodePosition& p) { return (p.y / ri) * grid.columns + p.x / ri; };
  grid.start.assign(cells + 1, 0);
  for (const NodePosition& p : nodes) ++grid.start[cellOf(p) + 1];
  // Prefix sums turn the per-cell counts into start offsets, with the total in the last entry.
  for (int i = 0; i < cells; ++i) grid.start[i + 1] += grid.start[i];
  // Cell by cell; within a cell in the reverse of the node list's order.
  std::vector<Candidate> all(nodes.size());
  std::vector<int> fill(grid.start.begin(), grid.start.end() - 1);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Candidate& c = all[fill[cellOf(*it)]++];
    c.x = it->x;
    c.y = it->y;
    c.direction = CandidateDirection(plane, probes, c.x, c.y);
  }
  const int limit = static_cast<int>(probes.radius * probes.radius);
  const int count = static_cast<int>(all.size());
  for (int i = 0; i < count; ++i) {
    float sx = 0, sy = 0, sw = 0;
    int n = 0;
    grid.ForNeighbourhood(all, i, limit, [&](int j) {
      sx += all[j].direction.vx, sy += all[j].direction.vy, sw += all[j].direction.weight, ++n;
    });
    Candidate& c = all[i];
    // n is at least 1, since the candidate counts itself.
    c.mvx = sx / n, c.mvy = sy / n, c.mw = sw / n;
    // Strength is positive only when the mean vector's squared length exceeds the squared mean
    // weight.
    c.strength = c.mvx * c.mvx + c.mvy * c.mvy - c.mw * c.mw;
    c.suppressed = c.strength <= 0;
  }
  std::vector<Candidate> out;
  std::vector<int> ties;
  for (int i = 0; i < count; ++i) {
    Candidate& c = all[i];
    // Skips candidates already suppressed by a stronger neighbour met earlier in the order.
    if (c.strength <= 0 || c.suppressed) continue;
    bool beaten = false;
    double sumX = 0, sumY = 0;
    int equal = 0;
    ties.clear();
    grid.ForNeighbourhood(all, i, limit, [&](int j) {
      if (beaten) return;
      Candidate& other = all[j];
      // Weaker neighbours stay marked even when a later neighbour turns out stronger and ends the
      // scan.
      if (other.strength < c.strength) {
        other.suppressed = true;
      } else if (other.strength > c.strength) {
        c.suppressed = beaten = true;
      } else {
        // Equal strengths include the candidate itself, and suppressed ties still count toward the
        // centroid.
        sumX += other.x, sumY += other.y, ++equal;
        if (!other.suppressed && j != i) ties.push_back(j);
      }
    });
    if (beaten) continue;
    if (!ties.empty()) {
      const double mx = sumX / equal, my = sumY / equal;
      auto d2 = [&](const Candidate& k) { return (k.x - mx) * (k.x - mx) + (k.y - my) * (k.y - my); };
      const double mine = d2(c);
      // The candidate loses to any tie strictly nearer the centroid; when the distances are equal
      // it wins, and all of its ties are then suppressed.
      if (std::any_of(ties.begin(), ties.end(), [&](int j) { return d2(all[j]) < mine; })) {
        c.suppressed = true;
        continue;
      }
      for (int j : ties) all[j].suppressed = true;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace ridge::legacy
