// Block quality, skeleton, minutiae and output.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "matcher.h"
#include "pipeline_stages.h"

namespace hollis {
namespace {

constexpr double kStepsPerRadian = pp::kTurn / (2 * M_PI);

enum Label : uint8_t { kNone = 0, kEnding = 1, kRidge = 2, kBifurcation = 3, kCrossing = 4 };

// Neighbours in circular order: right, upper right, up, upper left, left, lower left, down, lower right.
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
// Bits of the neighbourhood code.
constexpr int kCodeBit[8] = {2, 1, 128, 64, 32, 16, 8, 4};

int Wrap(int d) {
  d %= pp::kTurn;
  return d < 0 ? d + pp::kTurn : d;
}
int TurnGap(int a, int b) {
  const int d = Wrap(a - b);
  return std::min(d, pp::kTurn - d);
}

// Whether the thinning deletes a pixel with this neighbourhood code.
std::array<bool, 256> MakeDeletable() {
  std::array<bool, 256> table{};
  for (int code = 0; code < 256; ++code) {
    int x[10];
    int set = 0;
    for (int k = 0; k < 8; ++k) {
      const bool on = code & kCodeBit[k];
      x[k] = on ? 0 : 1;
      set += on;
    }
    x[8] = x[0];
    x[9] = x[1];
    int connectivity = 0;
    for (int k = 0; k < 8; k += 2) connectivity += x[k] - x[k] * x[k + 1] * x[k + 2];
    const bool kept = code == 3 || code == 6 || code == 12 || code == 24 || code == 47;
    table[code] = connectivity == 1 && set >= 2 && !kept;
  }
  return table;
}

class Skeleton {
 public:
  Skeleton(int width, int height) : W(width), H(height), on(size_t(width) * height, 0), label(on.size(), kNone) {}
  int W, H;
  std::vector<uint8_t> on;
  std::vector<uint8_t> label;

  bool Inside(int y, int x) const { return y >= 0 && x >= 0 && y < H && x < W; }
  bool Set(int y, int x) const { return Inside(y, x) && on[y * W + x]; }
  int Code(int y, int x) const {
    int code = 0;
    for (int k = 0; k < 8; ++k)
      if (Set(y + kDy[k], x + kDx[k])) code |= kCodeBit[k];
    return code;
  }
  int NeighbourCount(int y, int x) const {
    int n = 0;
    for (int k = 0; k < 8; ++k) n += Set(y + kDy[k], x + kDx[k]);
    return n;
  }
  uint8_t Classify(int y, int x) const {
    if (!Set(y, x)) return kNone;
    int transitions = 0;
    for (int k = 0; k < 8; ++k)
      transitions += Set(y + kDy[k], x + kDx[k]) != Set(y + kDy[(k + 1) % 8], x + kDx[(k + 1) % 8]);
    switch (transitions) {
      case 2: return kEnding;
      case 4: return kRidge;
      case 6: return NeighbourCount(y, x) == 3 ? kBifurcation : kRidge;
      case 8: return kCrossing;
      default: return kNone;
    }
  }
  void Erase(int i) {
    on[i] = 0;
    label[i] = kNone;
  }
  void Relabel(int i) {
    const uint8_t l = Classify(i / W, i % W);
    label[i] = l;
    if (l == kNone) on[i] = 0;
  }
};

void Thin(Skeleton& s) {
  static const std::array<bool, 256> deletable = MakeDeletable();
  bool changed = true;
  std::vector<uint8_t> start;
  while (changed) {
    changed = false;
    start = s.on;
    for (int y = 1; y < s.H - 1; ++y)
      for (int x = 1; x < s.W - 1; ++x) {
        const int i = y * s.W + x;
        if (!s.on[i]) continue;
        // Interior pixels (as the scan found them) wait for a later scan.
        if (start[i - 1] && start[i + 1] && start[i - s.W] && start[i + s.W]) continue;
        if (deletable[s.Code(y, x)]) {
          s.on[i] = 0;
          changed = true;
        }
      }
  }
}

struct Trace {
  std::vector<int> path;  // the pixels walked, the start included
  int end = 0;            // 0 ran its length, 1 met a junction, 2 met an ending, 3 stopped
  int junction = -1;
};

Trace Walk(const Skeleton& s, int start, int first, int maxLength, const std::vector<int>& avoid) {
  Trace t;
  t.path.push_back(start);
  int current = start;
  if (first >= 0) {
    t.path.push_back(first);
    current = first;
    if (s.label[first] == kBifurcation || s.label[first] == kCrossing) {
      t.end = 1;
      t.junction = first;
      t.path.pop_back();
      return t;
    }
    if (s.label[first] == kEnding) {
      t.end = 2;
      return t;
    }
  }
  auto visited = [&](int i) {
    if (std::find(avoid.begin(), avoid.end(), i) != avoid.end()) return true;
    const size_t from = t.path.size() > 4 ? t.path.size() - 4 : 0;
    return std::find(t.path.begin() + from, t.path.end(), i) != t.path.end();
  };
  while (int(t.path.size()) <= maxLength) {
    const int y = current / s.W, x = current % s.W;
    int next = -1, rank = 99;
    for (int k = 0; k < 8; ++k) {
      const int yy = y + kDy[k], xx = x + kDx[k];
      if (!s.Set(yy, xx)) continue;
      const int i = yy * s.W + xx;
      if (visited(i)) continue;
      const uint8_t l = s.label[i];
      const int r = (l == kBifurcation || l == kCrossing) ? 0 : (k % 2 == 0 ? 1 : 2);
      if (r < rank) {
        rank = r;
        next = i;
      }
    }
    if (next < 0) {
      t.end = 3;
      return t;
    }
    if (s.label[next] == kBifurcation || s.label[next] == kCrossing) {
      t.end = 1;
      t.junction = next;
      return t;
    }
    t.path.push_back(next);
    if (s.label[next] == kEnding) {
      t.end = 2;
      return t;
    }
    current = next;
  }
  return t;
}

struct MinutiaCandidate {
  int y, x;
  int rough;  // 504 steps, pointing from the ridge to the minutia
  int length;
  bool ending;
  int dir = 0;
  int quality = 0;
  bool drop = false;
};

int RoughDirection(int fromY, int fromX, int toY, int toX) {
  return Wrap(static_cast<int>(std::lround(std::atan2(double(toY - fromY), double(toX - fromX)) * kStepsPerRadian)));
}

}  // namespace

void RateBlocks(Work& w) {
  const int W = w.width, H = w.height;
  const Grid& grid = w.grid;
  // Count image: ridge pixels in the 3 x 3 block (from 400 dpi) or the 4-neighbourhood.
  std::vector<int> count(W * H, 0);
  const bool square = w.scale.r >= 400;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (!square && dy != 0 && dx != 0) continue;
          const int yy = y + dy, xx = x + dx;
          if (yy >= 0 && xx >= 0 && yy < H && xx < W) n += w.ridges[yy * W + xx];
        }
      count[y * W + x] = n;
    }
  const int16_t* sine = SineTable();
  const int16_t* cosine = CosineTable();
  std::vector<double> across(grid.Count(), 0), cross(grid.Count(), 0);
  std::vector<int> terms(grid.Count(), 0);
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int b = grid.At(y, x);
      const int d = w.direction[y * W + x];
      if (b < 0 || d == pp::kNoDirection) continue;
      int gx, gy;
      if (w.scale.r < 300) {
        gx = count[y * W + x + 1] - count[y * W + x];
        gy = count[(y + 1) * W + x] - count[y * W + x];
      } else {
        gx = count[y * W + x + 1] - count[y * W + x - 1];
        gy = count[(y + 1) * W + x] - count[(y - 1) * W + x];
      }
      const int g2 = gx * gx + gy * gy;
      if (g2 == 0) continue;
      const double c = cosine[d] / 1024.0, s = sine[d] / 1024.0;
      const double along = gx * c + gy * s, acrossC = -gx * s + gy * c;
      across[b] += acrossC * acrossC / g2;
      cross[b] += along * acrossC / g2;
      ++terms[b];
    }
  std::vector<int> coherence(grid.Count(), 0);
  int foreground = 0;
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      const int b = br * grid.cols + bc;
      if (!terms[b]) continue;
      ++foreground;
      double a = 0, c = 0;
      int n = 0;
      for (int r = std::max(0, br - 1); r <= std::min(grid.rows - 1, br + 1); ++r)
        for (int k = std::max(0, bc - 1); k <= std::min(grid.cols - 1, bc + 1); ++k) {
          const int nb = r * grid.cols + k;
          if (!terms[nb]) continue;
          a += across[nb] / terms[nb];
          c += cross[nb] / terms[nb];
          ++n;
        }
      a /= n;
      c /= n;
      // Tensor [[a, c], [c, 1 - a]]: coherence 16 x larger / smaller eigenvalue.
      const double mean = 0.5, spread = std::sqrt((a - 0.5) * (a - 0.5) + c * c);
      const double larger = mean + spread, smaller = mean - spread;
      coherence[b] = smaller < 1.0 / 64 ? 1024 : std::min(1024, int(16 * larger / smaller));
    }
  w.blockQuality.assign(grid.Count(), pp::kUnusableLevel);
  const int t0 = w.scale.limit1 + pp::kQualityOffset;
  for (int b = 0; b < grid.Count(); ++b) {
    if (!w.blockForeground[b]) continue;
    int level = 14;
    for (int l = 0; l <= 14; ++l) {
      const int t = t0 + std::max(0, l - 3) * w.scale.limit2;
      if (coherence[b] * t >= 16000) {
        level = l;
        break;
      }
    }
    w.blockQuality[b] = static_cast<uint8_t>(level);
  }
  w.foregroundBlocks = foreground;
}

int DetectMinutiae(Work& w, uint8_t* minutiae, uint8_t histogram[16], BlockCounts& blocks, int maxCount) {
  const int W = w.width, H = w.height;
  const Scale& sc = w.scale;
  const Grid& grid = w.grid;
  const int foregroundBlocks = w.foregroundBlocks;
  auto quality = [&](int y, int x) {
    const int b = grid.At(y, x);
    return b < 0 ? pp::kUnusableLevel : int(w.blockQuality[b]);
  };
  auto blockOf = [&](int y, int x) { return grid.At(y, x); };

  // Skeleton.
  Skeleton s(W, H);
  for (int y = 4; y < H - 4; ++y)
    for (int x = 4; x < W - 4; ++x) s.on[y * W + x] = w.ridges[y * W + x];
  Thin(s);
  for (int y = 2; y < H - 2; ++y)
    for (int x = 2; x < W - 2; ++x) s.Relabel(y * W + x);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (y < 2 || x < 2 || y >= H - 2 || x >= W - 2) s.Erase(y * W + x);
  // A junction beside another junction is plain ridge.
  auto mergeJunctions = [&] {
    for (int i = 0; i < W * H; ++i) {
      if (s.label[i] != kBifurcation) continue;
      const int y = i / W, x = i % W;
      for (int k = 0; k < 8; ++k) {
        const int yy = y + kDy[k], xx = x + kDx[k];
        if (!s.Inside(yy, xx)) continue;
        const uint8_t l = s.label[yy * W + xx];
        if (l == kBifurcation || l == kCrossing) {
          s.label[i] = kRidge;
          if (l == kBifurcation) s.label[yy * W + xx] = kRidge;
        }
      }
    }
  };
  mergeJunctions();

  auto classOf = [&](int y, int x) {
    const int b = blockOf(y, x);
    return b < 0 ? w.imageClass : int(w.blockClass[b]);
  };
  auto uncertaintyOf = [&](int y, int x) {
    const int b = blockOf(y, x);
    return b < 0 ? 255 : int(w.blockUncertainty[b]);
  };
  auto eraseTrace = [&](const Trace& t, bool whole) {
    for (int i : t.path) s.Erase(i);
    if (!whole && t.junction >= 0) s.Relabel(t.junction);
  };

  // Pass one: remove spurs.
  for (int i = 0; i < W * H; ++i) {
    if (s.label[i] != kEnding) continue;
    const int q = quality(i / W, i % W);
    const int length = sc.Of(3 + (q > 6) + (q > 8) + (q > 10));
    const Trace t = Walk(s, i, -1, length, {});
    if (t.end == 1) eraseTrace(t, false);
    else if (t.end == 2 || t.end == 3) eraseTrace(t, true);
  }
  mergeJunctions();

  // Pass two: ending candidates.
  std::vector<MinutiaCandidate> candidates;
  for (int i = 0; i < W * H && int(candidates.size()) < pp::kMaxCandidates; ++i) {
    if (s.label[i] != kEnding) continue;
    const int y = i / W, x = i % W;
    const int level = quality(y, x), U = uncertaintyOf(y, x);
    int L = classOf(y, x) + 1;
    if (level < 5 && U < 80) --L;
    if (((level == 3 || level == 4) && U > 120) || level == 7 || level == 8) ++L;
    if (level == 9 || level == 10) L += 2;
    if (level > 10) L += 3;
    L = sc.Of(std::max(L, 4));
    const Trace t = Walk(s, i, -1, L, {});
    if (t.end == 0) {
      const int last = t.path.back();
      candidates.push_back({y, x, RoughDirection(last / W, last % W, y, x), L, true});
    } else {
      eraseTrace(t, t.end != 1);
    }
  }
  // Facing endings across a break in a ridge: both go.
  for (size_t a = 0; a < candidates.size(); ++a) {
    MinutiaCandidate& c = candidates[a];
    if (c.drop) continue;
    const int reach = 7 * c.length / 2;
    int best = -1;
    long bestDistance = 0;
    for (size_t b = a + 1; b < candidates.size(); ++b) {
      const MinutiaCandidate& o = candidates[b];
      if (o.drop) continue;
      const int dy = o.y - c.y, dx = o.x - c.x;
      if (std::abs(dy) > reach || std::abs(dx) > reach) continue;
      const long d2 = long(dy) * dy + long(dx) * dx;
      if (d2 > long(reach) * reach || d2 > 6400) continue;
      if (TurnGap(c.rough, o.rough) <= 188) continue;
      const int line = RoughDirection(c.y, c.x, o.y, o.x);
      if (d2 > long(c.length) * c.length && TurnGap(line, c.rough) > 60) continue;
      if (best < 0 || d2 <= bestDistance) {
        best = int(b);
        bestDistance = d2;
      }
    }
    if (best >= 0) {
      c.drop = true;
      candidates[best].drop = true;
    }
  }
  // Bifurcation candidates: all three branches run their length.
  for (int i = 0; i < W * H && int(candidates.size()) < pp::kMaxCandidates; ++i) {
    if (s.label[i] != kBifurcation) continue;
    const int y = i / W, x = i % W;
    const int L = sc.Of(std::max(classOf(y, x), 3));
    std::vector<int> firsts;
    for (int k = 0; k < 8; ++k)
      if (s.Set(y + kDy[k], x + kDx[k])) firsts.push_back((y + kDy[k]) * W + x + kDx[k]);
    if (firsts.size() != 3) continue;
    bool full = true;
    long sy = 0, sx = 0;
    for (int f : firsts) {
      std::vector<int> avoid = firsts;
      avoid.erase(std::find(avoid.begin(), avoid.end(), f));
      const Trace t = Walk(s, i, f, L, avoid);
      if (t.end != 0) {
        full = false;
        break;
      }
      sy += t.path.back() / W - y;
      sx += t.path.back() % W - x;
    }
    if (!full) continue;
    candidates.push_back({y, x, RoughDirection(0, 0, int(sy), int(sx)), L, false});
  }

  // Keep candidates in good blocks; measure their directions.
  const int near = sc.Of(5);
  const int radius = sc.Of(pp::kDirectionRadius);
  std::vector<MinutiaCandidate> kept;
  for (MinutiaCandidate& c : candidates) {
    if (c.drop) continue;
    if (quality(c.y, c.x) >= pp::kKeepBlockLevel || quality(c.y - near, c.x - near) >= pp::kKeepBlockLevel ||
        quality(c.y - near, c.x + near) >= pp::kKeepBlockLevel || quality(c.y + near, c.x - near) >= pp::kKeepBlockLevel ||
        quality(c.y + near, c.x + near) >= pp::kKeepBlockLevel)
      continue;
    double ss = 0, cc = 0;
    for (int y = c.y - radius; y <= c.y + radius; ++y)
      for (int x = c.x - radius; x <= c.x + radius; ++x) {
        if (!s.Inside(y, x) || w.direction[y * W + x] == pp::kNoDirection) continue;
        const int U = uncertaintyOf(y, x);
        if (U == 0 || U > pp::kUsableUncertainty) continue;
        const double weight = (255 - U) * (255 - U) / 64.0;
        const double a = 2 * w.direction[y * W + x] / kStepsPerRadian;
        ss += weight * std::sin(a);
        cc += weight * std::cos(a);
      }
    int dir = c.rough;
    if (ss != 0 || cc != 0) {
      dir = Wrap(static_cast<int>(std::lround(std::atan2(ss, cc) / 2 * kStepsPerRadian)));
      if (TurnGap(dir, c.rough) > 126) dir = Wrap(dir + pp::kHalfTurn);
    }
    c.dir = dir;
    // Border: the blocks behind the minutia must be usable.
    const int16_t* sine = SineTable();
    const int16_t* cosine = CosineTable();
    const int back = Wrap(dir + pp::kHalfTurn);
    bool inside = true;
    for (int side : {-1, 1}) {
      const int sx = cosine[back] > 0 ? 1 : cosine[back] < 0 ? -1 : side;
      const int sy = sine[back] > 0 ? 1 : sine[back] < 0 ? -1 : side;
      if (quality(c.y, c.x + sx * grid.size) >= pp::kUnusableLevel ||
          quality(c.y + sy * grid.size, c.x) >= pp::kUnusableLevel)
        inside = false;
    }
    if (!inside) continue;
    c.quality = quality(c.y, c.x);
    kept.push_back(c);
  }
  // Facing pairs close together are two ends of one broken ridge.
  const int facing = sc.Of(pp::kFacingReach);
  for (size_t a = 0; a < kept.size(); ++a) {
    if (kept[a].drop) continue;
    int best = -1;
    long bestDistance = 0;
    for (size_t b = a + 1; b < kept.size(); ++b) {
      if (kept[b].drop) continue;
      const int dy = kept[b].y - kept[a].y, dx = kept[b].x - kept[a].x;
      const long d2 = long(dy) * dy + long(dx) * dx;
      if (d2 > long(facing) * facing) continue;
      const double dist = std::sqrt(double(d2));
      auto ahead = [&](const MinutiaCandidate& m, int ty, int tx) {
        const double a = m.dir / kStepsPerRadian;
        return ((ty - m.y) * std::sin(a) + (tx - m.x) * std::cos(a)) > 0.94 * dist;
      };
      if (!ahead(kept[a], kept[b].y, kept[b].x) || !ahead(kept[b], kept[a].y, kept[a].x)) continue;
      if (best < 0 || d2 < bestDistance) {
        best = int(b);
        bestDistance = d2;
      }
    }
    if (best >= 0) {
      kept[a].drop = true;
      kept[best].drop = true;
    }
  }

  // Output at 500 dpi.
  std::memset(minutiae, 0, kMinutiaeBufferBytes);
  std::memset(histogram, 0, 16);
  auto put = [&](int index, int row, int col, int dir, int q) {
    const int16_t v[3] = {static_cast<int16_t>(row), static_cast<int16_t>(col), static_cast<int16_t>(dir)};
    std::memcpy(minutiae + 8 * index, v, 6);
    minutiae[8 * index + 6] = static_cast<uint8_t>(q);
    minutiae[8 * index + 7] = 0;
  };
  put(0, sc.ToRef(H / 2), sc.ToRef(W / 2), 126, 4);
  int n = 0, table = 0;
  for (const MinutiaCandidate& c : kept) {
    if (table >= pp::kMaxTable || n >= maxCount) break;
    ++table;
    if (c.drop) continue;
    ++n;
    put(n, sc.ToRef(c.y), sc.ToRef(c.x), Wrap(c.dir + pp::kHalfTurn), c.quality);
    ++histogram[std::min(c.quality, 15)];
  }
  const int16_t count = static_cast<int16_t>(n);
  std::memcpy(minutiae + kMinutiaeCountOffset, &count, 2);
  int good = 0;
  for (auto q : w.blockQuality) good += q < pp::kGoodBlockLevel;
  const long scale = long(sc.B) * sc.B * 250;
  const long divisor = std::max(1L, long(sc.r) * sc.r * 144 / 1000);
  blocks.total = static_cast<int32_t>(grid.Count() * scale / divisor);
  blocks.foreground = static_cast<int32_t>(foregroundBlocks * scale / divisor);
  blocks.good = static_cast<int32_t>(good * scale / divisor);
  return n;
}

}  // namespace hollis
