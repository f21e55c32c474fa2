// True minutiae of a finger: ridge endings and bifurcations of the thinned ridge
// map, cleaned of thinning artefacts, with directions read from the ridge field.
#include <cmath>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {
namespace {

// Neighbours clockwise from north.
constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

class Skeleton {
 public:
  Skeleton(std::vector<uint8_t> pixels, int width, int height) : s_(std::move(pixels)), w_(width), h_(height) {}
  bool At(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_ && s_[static_cast<size_t>(y) * w_ + x]; }
  // Crossing number: runs of skeleton pixels around (x, y); 1 at an ending, 3 at a bifurcation.
  int Crossing(int x, int y) const {
    int runs = 0;
    for (int k = 0; k < 8; ++k) runs += !At(x + kDx[k], y + kDy[k]) && At(x + kDx[(k + 1) & 7], y + kDy[(k + 1) & 7]);
    return runs;
  }

 private:
  std::vector<uint8_t> s_;
  int w_, h_;
};

struct Candidate {
  int x, y;
  MinutiaKind kind;
  bool dropped = false;
};

// Follows the skeleton from an ending for at most `limit` steps; returns where it stopped.
struct Walk {
  int x, y, steps, crossing;
};
Walk Follow(const Skeleton& s, int x, int y, int limit) {
  std::vector<std::pair<int, int>> path{{x, y}};
  auto visited = [&](int px, int py) {
    for (const auto& [vx, vy] : path)
      if (vx == px && vy == py) return true;
    return false;
  };
  for (int step = 0; step < limit; ++step) {
    int next = -1;
    // Straight neighbours first, so staircases are walked pixel by pixel.
    for (int pass = 0; pass < 2 && next < 0; ++pass)
      for (int k = pass; k < 8; k += 2)
        if (s.At(x + kDx[k], y + kDy[k]) && !visited(x + kDx[k], y + kDy[k])) {
          next = k;
          break;
        }
    if (next < 0) return {x, y, step, s.Crossing(x, y)};
    x += kDx[next];
    y += kDy[next];
    path.push_back({x, y});
    const int crossing = s.Crossing(x, y);
    if (crossing != 2) return {x, y, step + 1, crossing};
  }
  return {x, y, limit, 2};
}

// Direction of a minutia: along the ridge orientation, to the side where the
// ridge field shows a ridge (ending) or a valley (bifurcation).
double Direction(const std::vector<float>& ridges, int width, int height, const Candidate& c, double theta,
                 double period) {
  const double tx = Cos(theta), ty = -Sin(theta);
  double balance = 0;
  for (double r = 0.4 * period; r <= period; r += 1) {
    for (int sign = -1; sign <= 1; sign += 2) {
      const int x = static_cast<int>(std::nearbyint(c.x + sign * r * tx));
      const int y = static_cast<int>(std::nearbyint(c.y + sign * r * ty));
      if (x < 0 || y < 0 || x >= width || y >= height) continue;
      balance += sign * ridges[static_cast<size_t>(y) * width + x];
    }
  }
  const bool forward = c.kind == MinutiaKind::Ending ? balance >= 0 : balance < 0;
  return WrapAngle(forward ? theta : theta + kPi);
}

}  // namespace

std::vector<Minutia> FindMinutiae(const std::vector<float>& ridges, const std::vector<float>& orientation,
                                  const std::vector<uint8_t>& mask, int width, int height, double period) {
  using namespace params;
  std::vector<uint8_t> binary(ridges.size());
  for (size_t i = 0; i < ridges.size(); ++i) binary[i] = ridges[i] > 0;
  Thin(binary, width, height);
  const Skeleton skeleton(std::move(binary), width, height);

  // Candidates over the whole finger; artefacts are judged before the border cut.
  std::vector<Candidate> candidates;
  for (int y = 1; y < height - 1; ++y)
    for (int x = 1; x < width - 1; ++x) {
      if (!skeleton.At(x, y) || !mask[static_cast<size_t>(y) * width + x]) continue;
      const int crossing = skeleton.Crossing(x, y);
      if (crossing == 1) candidates.push_back({x, y, MinutiaKind::Ending});
      if (crossing >= 3) candidates.push_back({x, y, crossing == 3 ? MinutiaKind::Bifurcation : MinutiaKind::Other});
    }
  auto near = [](const Candidate& a, int x, int y, double radius) {
    return (a.x - x) * (a.x - x) + (a.y - y) * (a.y - y) <= radius * radius;
  };
  // Junction pixels side by side are one junction; crossings are not minutiae.
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    if (c.kind == MinutiaKind::Ending || c.dropped) continue;
    for (size_t j = i + 1; j < candidates.size(); ++j)
      if (candidates[j].kind != MinutiaKind::Ending && near(candidates[j], c.x, c.y, kJunctionMerge))
        candidates[j].dropped = true;
    if (c.kind == MinutiaKind::Other) c.dropped = true;
  }
  // Short spurs (an ending close to a junction along the skeleton) and dots (two
  // endings close together) are thinning artefacts: drop both ends.
  const int spur = static_cast<int>(std::ceil(kSpurLength * period));
  const int dot = static_cast<int>(std::ceil(kDotLength * period));
  for (Candidate& c : candidates) {
    if (c.kind != MinutiaKind::Ending || c.dropped) continue;
    const Walk walk = Follow(skeleton, c.x, c.y, dot);
    const bool isSpur = walk.crossing >= 3 && walk.steps <= spur;
    const bool isDot = walk.crossing <= 1;
    if (!isSpur && !isDot) continue;
    c.dropped = true;
    for (Candidate& other : candidates)
      if (&other != &c && near(other, walk.x, walk.y, isSpur ? kJunctionMerge : 0)) other.dropped = true;
  }

  std::vector<Minutia> out;
  const double margin = kBorderMargin * period;
  for (const Candidate& c : candidates) {
    if (c.dropped || !InsideMask(mask, width, height, c.x, c.y, margin)) continue;
    const double theta = orientation[static_cast<size_t>(c.y) * width + c.x];
    out.push_back({static_cast<double>(c.x), static_cast<double>(c.y),
                   Direction(ridges, width, height, c, theta, period), c.kind});
  }
  return out;
}

bool InsideMask(const std::vector<uint8_t>& mask, int width, int height, double x, double y, double margin) {
  // The point and a ring of points around it.
  constexpr int kRing = 16;
  for (int k = 0; k <= kRing; ++k) {
    const double a = 2 * kPi * k / kRing;
    const double r = k == kRing ? 0 : margin;
    const int px = static_cast<int>(std::nearbyint(x + r * Cos(a)));
    const int py = static_cast<int>(std::nearbyint(y + r * Sin(a)));
    if (px < 0 || py < 0 || px >= width || py >= height || !mask[static_cast<size_t>(py) * width + px]) return false;
  }
  return true;
}

}  // namespace fpsynth
