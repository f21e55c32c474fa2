// Four-direction estimates per pixel and per block.
#include "four_direction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace clientengine {
namespace {

constexpr int kStep[4][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// Adds sign x the neighbour differences of row y into the four column arrays.
void AddDifferences(const Image& w, int y, int sign, int32_t* const column[4]) {
  const int width = w.width, height = w.height;
  const uint8_t* row = w.row(y);
  for (int d = 0; d < 4; ++d) {
    const int yy = y + kStep[d][1];
    int32_t* col = column[d];
    if (yy >= height) continue;
    const uint8_t* next = w.row(yy);
    const int dx = kStep[d][0];
    const int from = std::max(0, -dx), to = std::min(width, width - dx);
    for (int x = from; x < to; ++x) col[x] += sign * std::abs(int(row[x]) - next[x + dx]);
  }
}

}  // namespace

void JudgeFourDirections(const int64_t sums[4], int64_t pixels, int energyLimit, int8_t& orientation,
                         uint8_t& measure) {
  const int64_t v[4] = {sums[0], sums[1] * 71 / 100, sums[2], sums[3] * 71 / 100};
  int least = 0, greatest = 0;
  for (int d = 1; d < 4; ++d) {
    if (v[d] < v[least]) least = d;
    if (v[d] > v[greatest]) greatest = d;
  }
  orientation = -1, measure = 255;
  if (v[least] == v[greatest]) return;
  if (energyLimit > 0 && v[greatest] < int64_t(energyLimit) * pixels) return;
  // Window sums of the default radii fit the cheaper 32-bit division.
  measure = v[greatest] <= INT32_MAX / 255 ? uint8_t(uint32_t(255 * v[least]) / uint32_t(v[greatest]))
                                           : uint8_t(255 * v[least] / v[greatest]);
  // Refined between the two neighbouring directions by a parabola through the three.
  const int64_t before = v[(least + 3) % 4], after = v[(least + 1) % 4];
  const int64_t curvature = before - 2 * v[least] + after;
  int offset = curvature > 0 ? int(std::lround(15.0 * double(before - after) / double(curvature))) : 0;
  offset = std::clamp(offset, -15, 15);
  orientation = int8_t(((least * 30 + offset) % 120 + 120) % 120);
}

FourDirection FourDirectionField(const Image& w, int radius, int energyLimit) {
  const int width = w.width, height = w.height;
  // Column sums of the neighbour differences over the window rows, row by row.
  std::vector<int32_t> columns(size_t(4) * width, 0);
  int32_t* const column[4] = {columns.data(), columns.data() + width, columns.data() + 2 * width,
                              columns.data() + 3 * width};
  for (int y = 0; y < radius && y < height; ++y) AddDifferences(w, y, 1, column);
  FourDirection f;
  f.orientation.resize(w.pixels.size());
  f.measure.resize(w.pixels.size());
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) AddDifferences(w, y + radius, 1, column);
    if (y - radius - 1 >= 0) AddDifferences(w, y - radius - 1, -1, column);
    const int rows = std::min(height - 1, y + radius) - std::max(0, y - radius) + 1;
    int64_t sum[4] = {0, 0, 0, 0};
    for (int d = 0; d < 4; ++d)
      for (int x = 0; x < radius && x < width; ++x) sum[d] += column[d][x];
    const size_t base = size_t(y) * width;
    for (int x = 0; x < width; ++x) {
      for (int d = 0; d < 4; ++d) {
        if (x + radius < width) sum[d] += column[d][x + radius];
        if (x - radius - 1 >= 0) sum[d] -= column[d][x - radius - 1];
      }
      const int cols = std::min(width - 1, x + radius) - std::max(0, x - radius) + 1;
      JudgeFourDirections(sum, int64_t(rows) * cols, energyLimit, f.orientation[base + x], f.measure[base + x]);
    }
  }
  return f;
}

void FourDirectionPixels(const Image& n, int radius, int energyLimit, Image& m, Image& measure) {
  FourDirection f = FourDirectionField(n, radius, energyLimit);
  measure.width = n.width, measure.height = n.height;
  measure.pixels = std::move(f.measure);
  for (size_t i = 0; i < m.pixels.size(); ++i) {
    const int o = f.orientation[i];
    m.pixels[i] = uint8_t((m.pixels[i] & kBackground) | (o >= 0 ? o : kNoPixelOrientation));
  }
}

BlockField BlockFourDirection(const Image& n, int energyLimit) {
  BlockField f;
  f.width = n.width / kBlock;
  f.height = n.height / kBlock;
  const size_t cells = size_t(f.width) * f.height;
  std::vector<int64_t> sums(cells * 4, 0);
  std::vector<int32_t> rowDiff(size_t(4) * n.width);
  int32_t* const column[4] = {rowDiff.data(), rowDiff.data() + n.width, rowDiff.data() + 2 * n.width,
                              rowDiff.data() + 3 * n.width};
  for (int y = 0; y < f.height * kBlock; ++y) {
    std::fill(rowDiff.begin(), rowDiff.end(), 0);
    AddDifferences(n, y, 1, column);
    for (int x = 0; x < f.width * kBlock; ++x) {
      int64_t* s = &sums[(size_t(y / kBlock) * f.width + x / kBlock) * 4];
      for (int d = 0; d < 4; ++d) s[d] += column[d][x];
    }
  }
  f.orientation.assign(cells, kNone);
  f.coherence.assign(cells, 255);
  for (int by = 0; by < f.height; ++by)
    for (int bx = 0; bx < f.width; ++bx) {
      int64_t s[4] = {0, 0, 0, 0}, pixels = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = bx + dx, y = by + dy;
          if (x < 0 || y < 0 || x >= f.width || y >= f.height) continue;
          const int64_t* k = &sums[(size_t(y) * f.width + x) * 4];
          for (int d = 0; d < 4; ++d) s[d] += k[d];
          pixels += kBlock * kBlock;
        }
      const size_t k = size_t(by) * f.width + bx;
      int8_t o;
      JudgeFourDirections(s, pixels, energyLimit, o, f.coherence[k]);
      f.orientation[k] = o < 0 ? kNone : uint8_t(o);
    }
  return f;
}

}  // namespace clientengine
