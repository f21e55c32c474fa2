// Pre-processing: margins, clipping, smoothing, local contrast
// normalisation, the foreground blocks and the 16-level image.
#include <algorithm>
#include <array>

#include "pipeline_stages.h"

namespace hollis {

void LocalLevels(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                 std::vector<uint8_t>& low, std::vector<uint8_t>& high) {
  low.resize(image.size());
  high.resize(image.size());
  // A sliding histogram per row. The low level and the count of pixels at or
  // below it (and the high level with the count at or above it) follow the
  // window, so each pixel moves the two levels only as far as they change.
  std::array<int, 256> hist;
  for (int y = 0; y < height; ++y) {
    hist.fill(0);
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    int n = 0, lo = 0, hi = 255, atOrBelow = 0, atOrAbove = 0;
    auto column = [&](int x, int delta) {
      if (x < 0 || x >= width) return;
      const uint8_t* p = &image[size_t(y0) * width + x];
      for (int yy = y0; yy <= y1; ++yy, p += width) {
        const uint8_t v = *p;
        if (v >= ignoreFrom) continue;
        hist[v] += delta;
        n += delta;
        if (v <= lo) atOrBelow += delta;
        if (v >= hi) atOrAbove += delta;
      }
    };
    atOrBelow = 0;
    atOrAbove = 0;
    for (int x = 0; x <= std::min(radius, width - 1); ++x) column(x, 1);
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        column(x + radius, 1);
        column(x - radius - 1, -1);
      }
      const int target = std::max(1, n / (2 * radius + 1));
      // Lowest level whose count from the bottom reaches the target.
      while (atOrBelow < target && lo < 255) atOrBelow += hist[++lo];
      while (lo > 0 && atOrBelow - hist[lo] >= target) atOrBelow -= hist[lo--];
      // Highest level whose count from the top reaches the target.
      while (atOrAbove < target && hi > 0) atOrAbove += hist[--hi];
      while (hi < 255 && atOrAbove - hist[hi] >= target) atOrAbove -= hist[hi++];
      const int l = n > 0 ? lo : 0, h = n > 0 ? hi : 255;
      low[y * width + x] = static_cast<uint8_t>(l);
      high[y * width + x] = static_cast<uint8_t>(std::max(l, h));
    }
  }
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
  thread_local std::vector<uint8_t> smooth;
  smooth = g;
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
  thread_local std::vector<uint8_t> low, high;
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

}  // namespace hollis
