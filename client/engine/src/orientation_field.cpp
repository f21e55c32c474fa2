// Ridge orientation and coherence per block of 16 x 16 pixels and per pixel.
#include <algorithm>
#include <cstdlib>

#include "geometry.h"
#include "stages.h"

namespace clientengine {
namespace {

// Gradient products of row y (0 on the image border).
void GradientRow(const Image& n, int y, int32_t* xx, int32_t* yy, int32_t* xy) {
  const int w = n.width;
  std::fill(xx, xx + w, 0), std::fill(yy, yy + w, 0), std::fill(xy, xy + w, 0);
  if (y <= 0 || y >= n.height - 1) return;
  const uint8_t *up = n.row(y - 1), *mid = n.row(y), *down = n.row(y + 1);
  for (int x = 1; x < w - 1; ++x) {
    const int gx = 4 * (mid[x + 1] - mid[x - 1]) + (up[x + 1] - up[x - 1]) + (down[x + 1] - down[x - 1]);
    const int gy = 4 * (down[x] - up[x]) + (down[x + 1] - up[x + 1]) + (down[x - 1] - up[x - 1]);
    xx[x] = gx * gx, yy[x] = gy * gy, xy[x] = gx * gy;
  }
}

}  // namespace

BlockField BlockOrientation(const Image& n, int energyLimit) {
  BlockField f;
  f.width = n.width / kBlock;
  f.height = n.height / kBlock;
  const size_t cells = size_t(f.width) * f.height;
  std::vector<int64_t> sxx(cells, 0), syy(cells, 0), sxy(cells, 0);
  std::vector<int32_t> xx(n.width), yy(n.width), xy(n.width);
  for (int y = 0; y < f.height * kBlock; ++y) {
    GradientRow(n, y, xx.data(), yy.data(), xy.data());
    for (int x = 0; x < f.width * kBlock; ++x) {
      const size_t b = size_t(y / kBlock) * f.width + x / kBlock;
      sxx[b] += xx[x], syy[b] += yy[x], sxy[b] += xy[x];
    }
  }
  f.orientation.assign(cells, kNone);
  f.coherence.assign(cells, 0);
  constexpr int64_t kPixels = 9 * kBlock * kBlock;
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
      f.orientation[k] = uint8_t(RidgeOrientation(a, b, c, kPixels));
      f.coherence[k] = uint8_t(Coherence(a, b, c, kPixels, energyLimit));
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

void PixelOrientation(const Image& n, int radius, int energyLimit, Image& m, Image* coherence) {
  const int w = n.width, h = n.height;
  // Column sums of the gradient products over the window rows, updated row by
  // row. Each row's products are computed once and kept in a ring of the last
  // 2r + 2 rows until they leave the window.
  std::vector<int64_t> cxx(w, 0), cyy(w, 0), cxy(w, 0);
  const int ring = std::min(h, 2 * radius + 2);
  std::vector<int32_t> products(size_t(ring) * 3 * w);
  auto slot = [&](int y) { return products.data() + size_t(y % ring) * 3 * w; };
  auto addRow = [&](int y) {
    int32_t* p = slot(y);
    GradientRow(n, y, p, p + w, p + 2 * w);
    for (int x = 0; x < w; ++x) cxx[x] += p[x], cyy[x] += p[w + x], cxy[x] += p[2 * w + x];
  };
  auto removeRow = [&](int y) {
    const int32_t* p = slot(y);
    for (int x = 0; x < w; ++x) cxx[x] -= p[x], cyy[x] -= p[w + x], cxy[x] -= p[2 * w + x];
  };
  for (int y = 0; y < radius && y < h; ++y) addRow(y);
  const int64_t pixels = int64_t(2 * radius + 1) * (2 * radius + 1);
  if (coherence) *coherence = Image(w, h);
  for (int y = 0; y < h; ++y) {
    if (y - radius - 1 >= 0) removeRow(y - radius - 1);
    if (y + radius < h) addRow(y + radius);
    int64_t a = 0, b = 0, c = 0;
    for (int x = 0; x < radius && x < w; ++x) a += cxx[x], b += cyy[x], c += cxy[x];
    uint8_t* mrow = m.row(y);
    uint8_t* crow = coherence ? coherence->row(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      if (x + radius < w) a += cxx[x + radius], b += cyy[x + radius], c += cxy[x + radius];
      if (x - radius - 1 >= 0) a -= cxx[x - radius - 1], b -= cyy[x - radius - 1], c -= cxy[x - radius - 1];
      mrow[x] = uint8_t((mrow[x] & kBackground) | RidgeOrientation(a, b, c, pixels));
      if (crow) crow[x] = uint8_t(Coherence(a, b, c, pixels, energyLimit));
    }
  }
}

}  // namespace clientengine
