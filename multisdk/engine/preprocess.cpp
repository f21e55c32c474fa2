// Pre-processing: margins, clipping, smoothing, local contrast
// normalisation, the foreground blocks and the 16-level image.
#include <algorithm>
#include <array>
#include <cstring>

#include "pipeline_stages.h"

namespace hollis {

namespace {

// Column histograms of the window's rows: coarse bins of 8 levels over the
// 256 fine ones, so that the window's histogram moves along a row by whole
// columns and the fine counts are summed only for the bins a search enters.
// The fine counts are kept bin by bin, the columns of one bin side by side,
// so that a bin's sum over the window reads one stretch of memory.
constexpr int kBinShift = 3, kBinWidth = 1 << kBinShift, kBins = 256 / kBinWidth;

struct ColumnHistograms {
  int width = 0;
  std::vector<uint16_t> fine;    // kBins x width x kBinWidth
  std::vector<uint16_t> coarse;  // width x kBins
  std::vector<uint16_t> count;   // width
  void Reset(int columns) {
    width = columns;
    fine.assign(size_t(columns) * 256, 0);
    coarse.assign(size_t(columns) * kBins, 0);
    count.assign(size_t(columns), 0);
  }
  void Row(const uint8_t* row, int ignoreFrom, int delta) {
    for (int x = 0; x < width; ++x) {
      const int v = row[x];
      if (v >= ignoreFrom) continue;
      fine[(size_t(v >> kBinShift) * width + x) * kBinWidth + (v & (kBinWidth - 1))] += uint16_t(delta);
      coarse[size_t(x) * kBins + (v >> kBinShift)] += uint16_t(delta);
      count[x] += uint16_t(delta);
    }
  }
};

// Counts in 16-bit lanes: a window holds at most 512 x 512 pixels, and the
// sums wrap back exactly when a column leaves.
template <int N>
void AddLanes(uint16_t* to, const uint16_t* from) {
  for (int k = 0; k < N; ++k) to[k] = uint16_t(to[k] + from[k]);
}
template <int N>
void SubLanes(uint16_t* to, const uint16_t* from) {
  for (int k = 0; k < N; ++k) to[k] = uint16_t(to[k] - from[k]);
}

// The window's histogram at one column: coarse bins kept current, the fine
// counts of a bin summed over the window's columns when a search enters it.
class WindowHistogram {
 public:
  WindowHistogram(const ColumnHistograms& columns, int radius) : c_(columns), r_(radius) {}
  void StartRow() { x_ = -1; }
  // Moves the window along the row to column x. A move by more than half the
  // window's width (past pixels nobody wants) sums its columns anew.
  void MoveTo(int x) {
    if (x_ < 0 || 2 * (x - x_) > 2 * r_ + 1) {
      coarse_.fill(0);
      n_ = 0;
      for (int col = std::max(0, x - r_); col <= std::min(x + r_, c_.width - 1); ++col) Column(col, true);
    } else {
      for (int step = x_ + 1; step <= x; ++step) {
        if (step + r_ < c_.width) Column(step + r_, true);
        if (step - r_ - 1 >= 0) Column(step - r_ - 1, false);
      }
    }
    x_ = x;
    first_ = std::max(0, x - r_);
    last_ = std::min(c_.width - 1, x + r_);
  }
  int Count() const { return n_; }
  int Coarse(int bin) const { return coarse_[bin]; }
  // Whether the four coarse bins from `bin` (a multiple of 4) are all empty.
  bool EmptyQuad(int bin) const {
    uint64_t quad;
    std::memcpy(&quad, &coarse_[bin], sizeof quad);
    return quad == 0;
  }
  // The fine counts of a bin over the window. Each search keeps its last
  // bin's sums in a `FineCache`: the bin a search enters seldom changes from
  // one pixel to the next, and then only the columns that entered and left
  // the window are added and taken away.
  struct FineCache {
    int bin = -1, first = 0, last = -1;
    std::array<uint16_t, kBinWidth> sums{};
  };
  const std::array<uint16_t, kBinWidth>& Fine(int bin, FineCache& cache) const {
    if (cache.bin != bin || cache.last < first_) {
      cache.sums.fill(0);
      cache.bin = bin;
      cache.first = cache.last = first_;
      AddLanes<kBinWidth>(cache.sums.data(), FineColumn(bin, first_));
    }
    for (; cache.first < first_; ++cache.first) SubLanes<kBinWidth>(cache.sums.data(), FineColumn(bin, cache.first));
    while (cache.last < last_) AddLanes<kBinWidth>(cache.sums.data(), FineColumn(bin, ++cache.last));
    return cache.sums;
  }

 private:
  const uint16_t* FineColumn(int bin, int col) const {
    return c_.fine.data() + (size_t(bin) * c_.width + col) * kBinWidth;
  }
  void Column(int col, bool add) {
    const uint16_t* h = &c_.coarse[size_t(col) * kBins];
    if (add) {
      AddLanes<kBins>(coarse_.data(), h);
      n_ += c_.count[col];
    } else {
      SubLanes<kBins>(coarse_.data(), h);
      n_ -= c_.count[col];
    }
  }
  const ColumnHistograms& c_;
  const int r_;
  std::array<uint16_t, kBins> coarse_{};
  int n_ = 0, x_ = -1, first_ = 0, last_ = -1;
};

}  // namespace

void LocalLevels(const std::vector<uint8_t>& image, int width, int height, int radius, int ignoreFrom,
                 std::vector<uint8_t>& low, std::vector<uint8_t>& high, const uint8_t* wanted) {
  low.resize(image.size());
  high.resize(image.size());
  thread_local ColumnHistograms columns;
  columns.Reset(width);
  for (int y = 0; y <= std::min(radius, height - 1); ++y) columns.Row(&image[size_t(y) * width], ignoreFrom, 1);
  WindowHistogram window(columns, radius);
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      if (y + radius < height) columns.Row(&image[size_t(y + radius) * width], ignoreFrom, 1);
      if (y - radius - 1 >= 0) columns.Row(&image[size_t(y - radius - 1) * width], ignoreFrom, -1);
    }
    window.StartRow();
    WindowHistogram::FineCache lowCache, highCache;
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      if (wanted && !wanted[i]) {
        low[i] = 0;
        high[i] = 255;
        continue;
      }
      window.MoveTo(x);
      const int n = window.Count();
      if (n == 0) {
        low[i] = 0;
        high[i] = 255;
        continue;
      }
      // The levels at which the count from either end reaches the target.
      const int target = std::max(1, n / (2 * radius + 1));
      int c = 0, bin = 0;
      // Empty stretches (a flat background) are passed four bins at a time.
      while (bin < kBins - 4 && window.EmptyQuad(bin)) bin += 4;
      while (bin < kBins - 1 && c + window.Coarse(bin) < target) c += window.Coarse(bin++);
      // Within the bin, the levels passed before the count reaches the target
      // are counted rather than searched: a fixed eight steps without a branch
      // to guess wrong.
      const std::array<uint16_t, kBinWidth>& fromBelow = window.Fine(bin, lowCache);
      int passed = 0;
      for (int k = 0; k < kBinWidth; ++k) passed += (c += fromBelow[k]) < target;
      const int lo = std::min(bin * kBinWidth + passed, 255);
      c = 0;
      bin = kBins - 1;
      while (bin >= 4 && window.EmptyQuad(bin - 3)) bin -= 4;
      while (bin > 0 && c + window.Coarse(bin) < target) c += window.Coarse(bin--);
      const std::array<uint16_t, kBinWidth>& fromAbove = window.Fine(bin, highCache);
      passed = 0;
      for (int k = kBinWidth - 1; k >= 0; --k) passed += (c += fromAbove[k]) < target;
      const int hi = std::max(bin * kBinWidth + kBinWidth - 1 - passed, 0);
      low[i] = static_cast<uint8_t>(lo);
      high[i] = static_cast<uint8_t>(std::max(lo, hi));
    }
  }
}

// Each grey level belongs to one bin and the bins follow the grey order. A
// level takes at most one cut: the cut goes before or after the level that
// holds its target, whichever is nearer, and the further targets of a crowded
// level are cut one a level before the levels that follow. No cut goes below
// the lowest level present, which stays in bin 0.
std::array<uint8_t, 256> SixteenLevelBins(const std::array<int, 256>& hist, int total) {
  std::array<uint8_t, 256> bin{};
  int cumulative = 0, current = 0;
  for (int level = 0; level < 256; ++level) {
    const int before = cumulative;
    cumulative += hist[level];
    bin[level] = static_cast<uint8_t>(current);
    const int target = (current + 1) * total / 16;
    if (current < 15 && cumulative >= target) {
      if (target - before < cumulative - target && before > 0) bin[level] = static_cast<uint8_t>(current + 1);
      ++current;
    }
  }
  return bin;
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
  const std::array<uint8_t, 256> bin = SixteenLevelBins(hist, total);
  w.levels16.resize(g.size());
  for (size_t i = 0; i < g.size(); ++i) w.levels16[i] = g[i] == pp::kBackground ? 15 : bin[g[i]];
  w.minimum = 0;
  w.maximum = pp::kClipLevel;
}

}  // namespace hollis
