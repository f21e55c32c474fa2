// Ridge orientation and coherence per block of 16 x 16 pixels and per pixel.
#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "geometry.h"
#include "stages.h"
#include "vector4.h"

namespace clientengine {
namespace {

// Gradient products of row y (0 on the image border): xx, yy and xy one after
// the other, w each. The gradients fit 16 bits, which lets the products vectorise.
CLIENTENGINE_VECTOR_CLONES
void GradientRow(const Image& n, int y, int32_t* __restrict out) {
  const int w = n.width;
  int32_t* __restrict xx = out;
  int32_t* __restrict yy = out + w;
  int32_t* __restrict xy = out + 2 * w;
  if (y <= 0 || y >= n.height - 1 || w < 3) {
    std::fill(out, out + 3 * size_t(w), 0);
    return;
  }
  for (int32_t* p : {xx, yy, xy}) p[0] = p[w - 1] = 0;
  const uint8_t* __restrict up = n.row(y - 1);
  const uint8_t* __restrict mid = n.row(y);
  const uint8_t* __restrict down = n.row(y + 1);
  for (int x = 1; x < w - 1; ++x) {
    const int16_t gx = int16_t(4 * (mid[x + 1] - mid[x - 1]) + (up[x + 1] - up[x - 1]) + (down[x + 1] - down[x - 1]));
    const int16_t gy = int16_t(4 * (down[x] - up[x]) + (down[x + 1] - up[x + 1]) + (down[x - 1] - up[x - 1]));
    xx[x] = int32_t(gx) * gx, yy[x] = int32_t(gy) * gy, xy[x] = int32_t(gx) * gy;
  }
}

}  // namespace

BlockField BlockOrientation(const Image& n, int energyLimit) {
  BlockField f;
  f.width = n.width / kBlock;
  f.height = n.height / kBlock;
  const size_t cells = size_t(f.width) * f.height;
  std::vector<int64_t> sxx(cells, 0), syy(cells, 0), sxy(cells, 0);
  std::vector<int32_t> products(size_t(3) * n.width);
  const int32_t *xx = products.data(), *yy = xx + n.width, *xy = yy + n.width;
  for (int y = 0; y < f.height * kBlock; ++y) {
    GradientRow(n, y, products.data());
    const size_t row = size_t(y / kBlock) * f.width;
    for (int bx = 0; bx < f.width; ++bx) {
      // 16 products fit 32 bits.
      int32_t a = 0, b = 0, c = 0;
      for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) a += xx[x], b += yy[x], c += xy[x];
      sxx[row + bx] += a, syy[row + bx] += b, sxy[row + bx] += c;
    }
  }
  f.orientation.assign(cells, kNone);
  f.coherence.assign(cells, 0);
  const WindowGradients g(9 * kBlock * kBlock, energyLimit);
  for (int by = 0; by < f.height; ++by)
    for (int bx = 0; bx < f.width; ++bx) {
      int64_t a = 0, b = 0, c = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = bx + dx, y = by + dy;
          if (x < 0 || y < 0 || x >= f.width || y >= f.height) continue;
          const size_t k = size_t(y) * f.width + x;
          a += sxx[k], b += syy[k], c += sxy[k];
        }
      const size_t k = size_t(by) * f.width + bx;
      f.orientation[k] = uint8_t(g.Orientation(a, b, c));
      f.coherence[k] = uint8_t(g.Coherence(a, b, c));
    }
  return f;
}

void CleanBlocks(BlockField& f, int limit, bool measureBelow) {
  std::vector<uint8_t> cleaned = f.orientation;
  for (int by = 0; by < f.height; ++by)
    for (int bx = 0; bx < f.width; ++bx) {
      int coherent = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = bx + dx, y = by + dy;
          if (x < 0 || y < 0 || x >= f.width || y >= f.height) continue;
          const int v = f.coherence[size_t(y) * f.width + x];
          if (measureBelow ? v < limit : v > limit) ++coherent;
        }
      if (coherent <= 4) cleaned[size_t(by) * f.width + bx] = kNone;
    }
  f.orientation = std::move(cleaned);
}

namespace {

// Window sums along a row for the three product rows p (w each) at once:
// out[x] sums p over x - r .. x + r cut at the ends.
template <typename Sum>
void RowWindows(const int32_t* __restrict p, Sum* __restrict out, int w, int r) {
  const int32_t *p0 = p, *p1 = p + w, *p2 = p + 2 * w;
  Sum* __restrict o0 = out;
  Sum* __restrict o1 = out + w;
  Sum* __restrict o2 = out + 2 * w;
  Sum s0 = 0, s1 = 0, s2 = 0;
  for (int x = 0; x < r && x < w; ++x) s0 += p0[x], s1 += p1[x], s2 += p2[x];
  const int inner = std::min(w, r + 1), outer = std::max(inner, w - r);
  for (int x = 0; x < inner; ++x) {
    if (x + r < w) s0 += p0[x + r], s1 += p1[x + r], s2 += p2[x + r];
    o0[x] = s0, o1[x] = s1, o2[x] = s2;
  }
  // Three independent running sums keep the adder busy.
  for (int x = inner; x < outer; ++x) {
    o0[x] = s0 += Sum(p0[x + r]) - p0[x - r - 1];
    o1[x] = s1 += Sum(p1[x + r]) - p1[x - r - 1];
    o2[x] = s2 += Sum(p2[x + r]) - p2[x - r - 1];
  }
  for (int x = outer; x < w; ++x) {
    if (x + r < w) s0 += p0[x + r], s1 += p1[x + r], s2 += p2[x + r];
    if (x - r - 1 >= 0) s0 -= p0[x - r - 1], s1 -= p1[x - r - 1], s2 -= p2[x - r - 1];
    o0[x] = s0, o1[x] = s1, o2[x] = s2;
  }
}

// The column sums as the entering row's window sums v take the place of the
// leaving row's, kept in the ring: col += v - kept, kept = v.
CLIENTENGINE_VECTOR_CLONES
void ReplaceRow(int32_t* __restrict col, int32_t* __restrict kept, const int32_t* __restrict v, size_t n) {
  for (size_t i = 0; i < n; ++i) col[i] += v[i] - kept[i], kept[i] = v[i];
}

CLIENTENGINE_VECTOR_CLONES
void ToDoubles(const int32_t* __restrict in, double* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = double(in[i]);
}

// Windows of at most this many pixels have 32-bit window sums: each product is
// below 1530^2, and 917 of them stay below 2^31.
constexpr int64_t kNarrowWindow = 917;

// The per-pixel field. Each row's gradient products are summed along the row
// over the window width once (type Row: 32 bits hold 917 products) and kept in
// a ring of the last 2r + 1 rows; the column sums over the window rows (type
// Column: exact doubles for any window, or 32-bit integers for windows of at
// most kNarrowWindow pixels, which take half the memory and twice the lanes)
// are then the window sums, handed on as doubles.
template <typename Row, typename Column>
void PixelField(const Image& n, int radius, const WindowGradients& g, Image& m, Image* coherence) {
  const int w = n.width, h = n.height;
  const size_t row3 = size_t(3) * w;
  const int ring = std::min(h, 2 * radius + 1);
  thread_local std::vector<int32_t> products;
  thread_local std::vector<Row> sums;
  thread_local std::vector<Column> rows, columns;
  thread_local std::vector<double> windowSums;
  thread_local std::vector<int32_t> index;
  products.resize(row3);
  sums.resize(row3);
  rows.resize(size_t(ring) * row3);
  columns.assign(row3, Column(0));
  index.resize(size_t(w));
  // The ring keeps each row's window sums, converted once.
  auto slot = [&](int y) { return rows.data() + size_t(y % ring) * row3; };
  // Row y enters the column sums and row `leaving` (or none) leaves them.
  auto update = [&](int y, int leaving) {
    Column* __restrict col = columns.data();
    if (y < 0) {
      const Column* __restrict old = slot(leaving);
      for (size_t i = 0; i < row3; ++i) col[i] -= old[i];
      return;
    }
    GradientRow(n, y, products.data());
    Row* __restrict windows = sums.data();
    if constexpr (std::is_same_v<Row, int32_t>) {
      for (int k = 0; k < 3; ++k) RowWindowSums(products.data() + size_t(k) * w, windows + size_t(k) * w, w, radius);
    } else {
      RowWindows(products.data(), windows, w, radius);
    }
    // The leaving row's slot is the one the entering row takes when both move.
    Column* __restrict kept = slot(y);
    if constexpr (std::is_same_v<Row, int32_t> && std::is_same_v<Column, int32_t>) {
      if (leaving >= 0) return ReplaceRow(col, kept, windows, row3);
    }
    if (leaving >= 0)
      for (size_t i = 0; i < row3; ++i) {
        const Column v = Column(windows[i]);
        col[i] += v - kept[i], kept[i] = v;
      }
    else
      for (size_t i = 0; i < row3; ++i) kept[i] = Column(windows[i]), col[i] += kept[i];
  };
  for (int y = 0; y < radius && y < h; ++y) update(y, -1);
  const double* sxx;
  if constexpr (std::is_same_v<Column, double>) {
    sxx = columns.data();
  } else {
    windowSums.resize(row3);
    sxx = windowSums.data();
  }
  const double *syy = sxx + w, *sxy = syy + w;
  for (int y = 0; y < h; ++y) {
    const int leaving = y - radius - 1 >= 0 ? y - radius - 1 : -1;
    if (y + radius < h) update(y + radius, leaving);
    else if (leaving >= 0) update(-1, leaving);
    if constexpr (!std::is_same_v<Column, double>) {
      ToDoubles(columns.data(), windowSums.data(), row3);
    }
    g.Orientations(sxx, syy, sxy, w, index.data(), m.row(y));
    if (coherence) g.Coherences(sxx, syy, sxy, w, index.data(), coherence->row(y));
  }
}

}  // namespace

CLIENTENGINE_VECTOR_CLONES
void PixelOrientation(const Image& n, int radius, int energyLimit, Image& m, Image* coherence) {
  const int64_t window = int64_t(2 * radius + 1) * (2 * radius + 1);
  if (window > kNarrowWindow) return PixelOrientationPlain(n, radius, energyLimit, m, coherence);
  const WindowGradients g(window, energyLimit);
  if (coherence) *coherence = Image::Unfilled(n.width, n.height);
  PixelField<int32_t, int32_t>(n, radius, g, m, coherence);
}

void PixelOrientationPlain(const Image& n, int radius, int energyLimit, Image& m, Image* coherence) {
  const WindowGradients g(int64_t(2 * radius + 1) * (2 * radius + 1), energyLimit);
  if (coherence) *coherence = Image::Unfilled(n.width, n.height);
  if (2 * radius + 2 <= kNarrowWindow) PixelField<int32_t, double>(n, radius, g, m, coherence);
  else PixelField<int64_t, double>(n, radius, g, m, coherence);
}

}  // namespace clientengine
