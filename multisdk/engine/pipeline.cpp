// The pipeline's driver, its shared tables and helpers, and pre-processing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "pipeline_stages.h"

namespace hollis {
namespace {

struct TrigTables {
  std::array<int16_t, pp::kTurn> sine{}, cosine{};
  TrigTables() {
    for (int k = 0; k < pp::kTurn; ++k) {
      const double a = 2 * M_PI * k / pp::kTurn;
      sine[k] = static_cast<int16_t>(1024 * std::sin(a));
      cosine[k] = static_cast<int16_t>(1024 * std::cos(a));
      // Values of exactly a half stay exact despite rounding of the angle.
      if (std::abs(std::abs(1024 * std::sin(a)) - 512) < 1e-6) sine[k] = 1024 * std::sin(a) > 0 ? 512 : -512;
      if (std::abs(std::abs(1024 * std::cos(a)) - 512) < 1e-6) cosine[k] = 1024 * std::cos(a) > 0 ? 512 : -512;
    }
    sine[126] = 1023;
    sine[378] = -1023;
  }
};
const TrigTables& Trig() {
  static const TrigTables tables;
  return tables;
}

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

const int16_t* SineTable() { return Trig().sine.data(); }
const int16_t* CosineTable() { return Trig().cosine.data(); }

void LocalLevels(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                 std::vector<uint8_t>& low, std::vector<uint8_t>& high) {
  low.assign(image.size(), 0);
  high.assign(image.size(), 0);
  std::array<int, 256> hist;
  for (int y = 0; y < height; ++y) {
    hist.fill(0);
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    int n = 0;
    auto column = [&](int x, int delta) {
      if (x < 0 || x >= width) return;
      for (int yy = y0; yy <= y1; ++yy) {
        const uint8_t v = image[yy * width + x];
        if (v >= ignoreFrom) continue;
        hist[v] += delta;
        n += delta;
      }
    };
    for (int x = 0; x <= std::min(radius, width - 1); ++x) column(x, 1);
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        column(x + radius, 1);
        column(x - radius - 1, -1);
      }
      const int target = std::max(1, n / (2 * radius + 1));
      int lo = 0, hi = 255;
      if (n > 0) {
        for (int c = 0; lo < 255; ++lo)
          if ((c += hist[lo]) >= target) break;
        for (int c = 0; hi > 0; --hi)
          if ((c += hist[hi]) >= target) break;
      }
      low[y * width + x] = static_cast<uint8_t>(lo);
      high[y * width + x] = static_cast<uint8_t>(std::max(lo, hi));
    }
  }
}

LineStats WalkHalfLine(const Work& w, const std::vector<uint8_t>& image, int y, int x, int dir, int steps, int sign) {
  const int16_t* sine = SineTable();
  const int16_t* cosine = CosineTable();
  dir = ((dir % pp::kTurn) + pp::kTurn) % pp::kTurn;
  LineStats stats;
  const int centre = image[w.Index(y, x)];
  stats.sum = centre;
  stats.squares = centre * centre;
  stats.count = 1;
  int lastY = y, lastX = x;
  for (int i = 1; i <= std::min(steps, 32); ++i) {
    const int yy = y + sign * FloorDiv(i * sine[dir] + 512, 1024);
    const int xx = x + sign * FloorDiv(i * cosine[dir] + 512, 1024);
    if (yy < 0 || xx < 0 || yy >= w.height || xx >= w.width) break;
    if (yy == lastY && xx == lastX) continue;
    lastY = yy;
    lastX = xx;
    const int v = image[w.Index(yy, xx)];
    stats.sum += v;
    stats.squares += v * v;
    ++stats.count;
  }
  return stats;
}

void Preprocess(Work& w) {
  const int W = w.width, H = w.height;
  std::vector<uint8_t>& g = w.grey;

  // Modes 1 and 5: rows of sensors that leave a flat margin left and right.
  std::vector<int> leftMargin, rightMargin;
  const bool margins = (w.mode == 1 || w.mode == 5) && W > 12;
  if (margins) {
    leftMargin.assign(H, W / 2);
    rightMargin.assign(H, W / 2);
    for (int y = 0; y < H; ++y) {
      const uint8_t* row = &g[y * W];
      int l = -1, r = -1;
      for (int x = 6; x < W; ++x)
        if (row[x] != row[5]) {
          l = x;
          break;
        }
      for (int x = W - 6; x >= 0; --x)
        if (row[x] != row[W - 5]) {
          r = x;
          break;
        }
      if (l >= 0 && r >= 0) {
        leftMargin[y] = l;
        rightMargin[y] = r;
      }
    }
  }

  for (auto& v : g) v = static_cast<uint8_t>(std::min<int>(v, pp::kClipLevel));

  // Statistics of the central half.
  std::array<int, 256> hist{};
  int mn = 255, mx = 0;
  for (int y = H / 4; y < 3 * H / 4; ++y)
    for (int x = W / 4; x < 3 * W / 4; ++x) {
      const int v = g[y * W + x];
      ++hist[v];
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  const int eighth = std::max(1, (W / 2) * (H / 2) / 8);
  auto meanFrom = [&](bool fromTop) {
    long sum = 0;
    int taken = 0;
    for (int i = 0; i < 256 && taken < eighth; ++i) {
      const int level = fromTop ? 255 - i : i;
      const int take = std::min(hist[level], eighth - taken);
      sum += long(take) * level;
      taken += take;
    }
    return taken ? int(sum / taken) : 0;
  };
  w.minimum = mn;
  w.maximum = mx;
  w.contrast = meanFrom(true) - meanFrom(false) + 1;

  // Smoothing: a 3 x 3 mean at 500 dpi, lighter at lower resolutions.
  std::vector<uint8_t> smooth = g;
  const int r = w.scale.r;
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int p = g[y * W + x];
      if (r < 351) {
        const int k = (350 - r) / 50;
        const int s4 = p + g[(y - 1) * W + x] + g[y * W + x - 1] + g[(y - 1) * W + x - 1];
        smooth[y * W + x] = static_cast<uint8_t>((k * p + s4) / (k + 4));
      } else {
        const int k = (500 - r) / 25;
        int s9 = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) s9 += g[(y + dy) * W + x + dx];
        smooth[y * W + x] = static_cast<uint8_t>((k * p + s9) / (k + 9));
      }
    }
  g.swap(smooth);

  // Local contrast normalisation.
  std::vector<uint8_t> low, high;
  LocalLevels(g, W, H, w.scale.Of(pp::kContrastRadius), 256, low, high);
  const int mid = w.mode == 0 ? (mn + mx) / 2 : 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const int p = g[i], lo = low[i], hi = high[i];
    if (hi - lo <= w.contrast / 8 && p >= mid) {
      g[i] = mid <= lo ? pp::kBackground : pp::kClipLevel;
    } else if (p <= lo) {
      g[i] = 0;
    } else if (p >= hi) {
      g[i] = pp::kClipLevel;
    } else {
      g[i] = static_cast<uint8_t>((p - lo) * pp::kClipLevel / (hi - lo));
    }
  }
  if (margins)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (x < leftMargin[y] + 6 || x > rightMargin[y] - 6) g[y * W + x] = pp::kBackground;

  // Foreground blocks.
  const Grid& grid = w.grid;
  w.blockForeground.assign(grid.Count(), 0);
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      int count = 0;
      for (int y = grid.top + br * grid.size; y < grid.top + (br + 1) * grid.size; ++y)
        for (int x = grid.left + bc * grid.size; x < grid.left + (bc + 1) * grid.size; ++x)
          if (g[y * W + x] != pp::kBackground) ++count;
      w.blockForeground[br * grid.cols + bc] = count >= grid.size * grid.size / 4;
    }

  // 16 levels of equal count over the non-background pixels.
  hist.fill(0);
  int total = 0;
  for (auto v : g)
    if (v != pp::kBackground) {
      ++hist[v];
      ++total;
    }
  std::array<uint8_t, 256> bin{};
  int cumulative = 0, current = 0;
  for (int level = 0; level < 256; ++level) {
    const int before = cumulative;
    cumulative += hist[level];
    bin[level] = static_cast<uint8_t>(current);
    const int target = (current + 1) * total / 16;
    if (current < 15 && cumulative >= target) {
      // Cut at the nearer of the two levels that bracket the target.
      if (target - before < cumulative - target && before > 0) bin[level] = static_cast<uint8_t>(current + 1);
      ++current;
    }
  }
  w.levels16.resize(g.size());
  for (size_t i = 0; i < g.size(); ++i) w.levels16[i] = g[i] == pp::kBackground ? 15 : bin[g[i]];
  w.minimum = 0;
  w.maximum = pp::kClipLevel;
}

int RunPipeline(uint8_t* descriptor, const uint8_t* pixels, uint8_t* minutiae, uint8_t histogram[16],
                BlockCounts& blocks, const PipelineParams& params) {
  if (!descriptor || !pixels || !minutiae || !histogram) return -1;
  uint16_t geometry[3];
  std::memcpy(geometry, descriptor, sizeof geometry);
  const int width = geometry[0], height = geometry[1];
  const int resolution = geometry[2] == 0 ? 500 : geometry[2];
  if (resolution < 200 || resolution > 500) return -1;
  if (width < 50 || width > 512 || height < 50 || height > 512) return -1;

  Work w;
  w.width = width;
  w.height = height;
  w.mode = params.mode;
  Scale& s = w.scale;
  s.r = resolution;
  s.s = resolution * 1024 / 500;
  s.B = (((s.s * pp::kBlock + 512) / 1024) + 1) & ~1;
  s.coarse = s.Of(pp::kCoarseBlock);
  s.back = 512000 / resolution;
  if (resolution < 300) {
    s.limit1 = 50;
    s.limit2 = 20;
  } else {
    s.limit1 = (500 - resolution) / 7;
    s.limit2 = (500 - resolution) / 50 + 10;
  }
  w.grid.size = s.B;
  w.grid.rows = height / s.B;
  w.grid.cols = width / s.B;
  w.grid.top = (height % s.B) / 2;
  w.grid.left = (width % s.B) / 2;
  w.grey.assign(pixels, pixels + size_t(width) * height);

  Preprocess(w);
  EstimateOrientation(w);
  EstimatePeriods(w);
  EnhanceAndBinarise(w);
  RateBlocks(w);
  const int maxCount = params.maxMinutiae > 0 ? std::min(params.maxMinutiae, 126) : 126;
  const int count = DetectMinutiae(w, minutiae, histogram, blocks, maxCount);
  descriptor[13] = 8;
  descriptor[15] = 0x55;
  return count;
}

}  // namespace hollis
