// Four-direction estimates per pixel and per block.
#include "four_direction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vector4.h"

namespace clientengine {
namespace {

constexpr int kStep[4][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// The neighbour differences of row y into the four column arrays (width each);
// 0 where the neighbour lies outside the image.
CLIENTENGINE_VECTOR_CLONES
void RowDifferences(const Image& w, int y, int32_t* const column[4]) {
  const int width = w.width, height = w.height;
  const uint8_t* row = w.row(y);
  for (int d = 0; d < 4; ++d) {
    const int yy = y + kStep[d][1];
    int32_t* __restrict col = column[d];
    if (yy >= height) {
      std::fill(col, col + width, 0);
      continue;
    }
    const uint8_t* __restrict next = w.row(yy);
    const int dx = kStep[d][0];
    const int from = std::max(0, -dx), to = std::min(width, width - dx);
    std::fill(col, col + from, 0);
    for (int x = from; x < to; ++x) col[x] = std::abs(int(row[x]) - next[x + dx]);
    std::fill(col + std::max(from, to), col + width, 0);
  }
}

// JudgeFourDirections on 32-bit window sums, inlined into the per-pixel loop.
// Sums below 2^31 / 255: the correctly rounded quotients of these integers
// truncate to the exact floors (a quotient that is not whole lies at least
// 1 / divisor below the next integer, far more than the rounding error).
inline void Judge(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int64_t pixels, int energyLimit,
                  int8_t& orientation, uint8_t& measure) {
  const int32_t v[4] = {s0, s1 * 71 / 100, s2, s3 * 71 / 100};
  int least = 0, greatest = 0;
  for (int d = 1; d < 4; ++d) {
    least = v[d] < v[least] ? d : least;
    greatest = v[d] > v[greatest] ? d : greatest;
  }
  const int32_t low = v[least], high = v[greatest];
  if (low == high || (energyLimit > 0 && high < int64_t(energyLimit) * pixels)) {
    orientation = -1, measure = 255;
    return;
  }
  measure = uint8_t(int32_t(double(255 * low) / double(high)));
  const int32_t before = v[(least + 3) & 3], after = v[(least + 1) & 3];
  const int32_t curvature = before - 2 * low + after;
  int offset = 0;
  if (curvature > 0) {
    const int32_t spread = before - after, size = spread < 0 ? -spread : spread;
    const int rounded = int32_t(double(30 * int64_t(size) + curvature) / double(2 * curvature));
    offset = spread < 0 ? -rounded : rounded;
  }
  const int t = least * 30 + std::clamp(offset, -15, 15);
  orientation = int8_t(t < 0 ? t + 120 : t);
}

// Judge on pixels x = 0 .. count - 4k of a row, four at a time in GCC vector
// types (two SSE2 registers on any x86-64, one AVX2 register where there is
// one), with the sums as exact doubles; `pixels` holds each window's pixel
// count. Returns the number of pixels done. Two passes per run: the least
// direction and its neighbours, then the quotients.
// The floors: s x 71 / 100 as s x 71 x 0.01 nudged up by 2^-24 (the product
// errs by under 2^-30, a quotient that is not whole lies at least 1 / 100 below
// the next integer); the two quotients of integers correctly rounded (their
// denominators below 2^21, so one that is not whole lies over 2^-21 below the
// next integer) and nudged up by 2^-26.
CLIENTENGINE_VECTOR_CLONES
int JudgeRow(const int32_t* s0, const int32_t* s1, const int32_t* s2, const int32_t* s3, const double* pixels,
             int count, int energyLimit, int8_t* orientation, uint8_t* measure) {
  const Double4 zero = {}, one = zero + 1, below = zero + (0x1p-24 - 0.5), quotientBelow = zero + (0x1p-26 - 0.5),
                shift = zero + 0x1.8p52, energy = zero + energyLimit;
  const Long4 magnitude = Long4{} + INT64_MAX;
  // Per pixel of the run: the least and greatest values, the least direction,
  // and the spread and curvature of its neighbours.
  enum { kLow, kHigh, kLeast, kSpread, kCurvature, kFields };
  double held[kFields][kRun];
  return InTwoPasses(
      count,
      [&](int i, int j) __attribute__((always_inline)) {
        Int4 a, b, c, d;
        std::memcpy(&a, s0 + i, sizeof a), std::memcpy(&b, s1 + i, sizeof b), std::memcpy(&c, s2 + i, sizeof c),
            std::memcpy(&d, s3 + i, sizeof d);
        const Double4 v0 = __builtin_convertvector(a, Double4), v2 = __builtin_convertvector(c, Double4);
        // Each floor as the nearest integer to a value strictly within half of it
        // (adding and taking away 1.5 x 2^52 rounds to it): the nudged products less
        // 1/2, and the quotients (gaps over 2^-21) less 1/2 and plus 2^-26.
        const Double4 v1 = (__builtin_convertvector(b, Double4) * 71 * 0.01 + below + shift) - shift;
        const Double4 v3 = (__builtin_convertvector(d, Double4) * 71 * 0.01 + below + shift) - shift;
        // The first least of the four; the least and greatest values as minima and maxima.
        Double4 low = v0, high = v0, least = zero;
        const Double4 v[4] = {v0, v1, v2, v3};
        for (int k = 1; k < 4; ++k) {
          least = v[k] < low ? zero + k : least;
          low = v[k] < low ? v[k] : low, high = v[k] > high ? v[k] : high;
        }
        // The neighbours of the least direction are v0 and v2 for an odd one, v1 and
        // v3 for an even one; the first of them comes before for 1 and 2, after for
        // 0 and 3. Both are at least the least, so the curvature is not negative,
        // and when it is 0 so is the spread, whose offset (0 + 1) / 2 is then 0;
        // with |spread| <= curvature the offset is at most 15 in size.
        const auto odd = (least == 1) | (least == 3), middle = (least == 1) | (least == 2);
        const Double4 first = odd ? v0 : v1, second = odd ? v2 : v3;
        const Double4 curvature = first - 2 * low + second, difference = first - second;
        const Double4 spread = middle ? difference : -difference;
        std::memcpy(held[kLow] + j, &low, sizeof low), std::memcpy(held[kHigh] + j, &high, sizeof high);
        std::memcpy(held[kLeast] + j, &least, sizeof least), std::memcpy(held[kSpread] + j, &spread, sizeof spread);
        std::memcpy(held[kCurvature] + j, &curvature, sizeof curvature);
      },
      [&](int i, int j) __attribute__((always_inline)) {
        Double4 low, high, least, spread, curvature;
        std::memcpy(&low, held[kLow] + j, sizeof low), std::memcpy(&high, held[kHigh] + j, sizeof high);
        std::memcpy(&least, held[kLeast] + j, sizeof least), std::memcpy(&spread, held[kSpread] + j, sizeof spread);
        std::memcpy(&curvature, held[kCurvature] + j, sizeof curvature);
        Double4 window = zero;
        if (energyLimit > 0) std::memcpy(&window, pixels + i, sizeof window);
        const auto none = (low == high) | ((energy > 0) & (high < energy * window));
        // Sums are whole: a high of 0 (no orientation) divides as 1.
        const Double4 m = (255 * low / (high > one ? high : one) + quotientBelow + shift) - shift;
        const Double4 size = Double4(Long4(spread) & magnitude), safeCurvature = curvature > one ? curvature : one;
        const Double4 rounded = ((30 * size + safeCurvature) / (2 * safeCurvature) + quotientBelow + shift) - shift;
        const Double4 offset = spread < 0 ? -rounded : rounded;
        Double4 t = least * 30 + offset;
        t = t < 0 ? t + 120 : t;
        StoreLowBytes(__builtin_convertvector(none ? zero - 1 : t, Int4), orientation + i);
        StoreLowBytes(__builtin_convertvector(none ? zero + 255 : m, Int4), measure + i);
      });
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
  // Sums below 2^45: the correctly rounded quotients of these integers truncate
  // to the exact floors (a quotient that is not whole lies at least 1 / divisor
  // below the next integer, far more than the rounding error).
  measure = uint8_t(int64_t(double(255 * v[least]) / double(v[greatest])));
  // Refined between the two neighbouring directions by a parabola through the
  // three: 15 (before - after) / curvature rounded half away from zero (at most
  // 15 in size, as both neighbours are at least the least).
  const int64_t before = v[(least + 3) % 4], after = v[(least + 1) % 4];
  const int64_t curvature = before - 2 * v[least] + after;
  int offset = 0;
  if (curvature > 0) {
    const int64_t spread = before - after, size = spread < 0 ? -spread : spread;
    const int rounded = int(int64_t(double(30 * size + curvature) / double(2 * curvature)));
    offset = spread < 0 ? -rounded : rounded;
  }
  offset = std::clamp(offset, -15, 15);
  orientation = int8_t(((least * 30 + offset) % 120 + 120) % 120);
}

CLIENTENGINE_VECTOR_CLONES
FourDirection FourDirectionField(const Image& w, int radius, int energyLimit) {
  const int width = w.width, height = w.height;
  // Each row's neighbour differences are summed along the row over the window
  // width once and kept in a ring of the last 2r + 2 rows; the column sums over
  // the window rows are then the window sums. 32 bits hold any window of an
  // image up to 2^23 pixels.
  const size_t row4 = size_t(4) * width;
  const int ring = std::min(height, 2 * radius + 2);
  thread_local std::vector<int32_t> differences, rows, columns;
  thread_local std::vector<double> pixels;
  pixels.resize(size_t(width));
  differences.resize(row4);
  rows.resize(size_t(ring) * row4);
  columns.assign(row4, 0);
  auto slot = [&](int y) { return rows.data() + size_t(y % ring) * row4; };
  auto addRow = [&](int y) {
    int32_t* const column[4] = {differences.data(), differences.data() + width, differences.data() + 2 * width,
                                differences.data() + 3 * width};
    RowDifferences(w, y, column);
    int32_t* __restrict out = slot(y);
    for (int d = 0; d < 4; ++d) RowWindowSums(column[d], out + size_t(d) * width, width, radius);
    int32_t* __restrict col = columns.data();
    for (size_t i = 0; i < row4; ++i) col[i] += out[i];
  };
  auto removeRow = [&](int y) {
    const int32_t* __restrict out = slot(y);
    int32_t* __restrict col = columns.data();
    for (size_t i = 0; i < row4; ++i) col[i] -= out[i];
  };
  for (int y = 0; y < radius && y < height; ++y) addRow(y);
  FourDirection f;
  f.orientation = TakeBuffer<int8_t>(w.pixels.size());
  f.measure = TakeBuffer<uint8_t>(w.pixels.size());
  const int32_t *c0 = columns.data(), *c1 = c0 + width, *c2 = c1 + width, *c3 = c2 + width;
  int lastRows = 0;
  for (int y = 0; y < height; ++y) {
    if (y - radius - 1 >= 0) removeRow(y - radius - 1);
    if (y + radius < height) addRow(y + radius);
    const int rows = std::min(height - 1, y + radius) - std::max(0, y - radius) + 1;
    const size_t base = size_t(y) * width;
    // Window pixel counts, needed for the energy limit only.
    if (energyLimit > 0 && (y == 0 || rows != lastRows))
      for (int x = 0; x < width; ++x)
        pixels[size_t(x)] = double(rows * (std::min(width - 1, x + radius) - std::max(0, x - radius) + 1));
    lastRows = rows;
    int x = JudgeRow(c0, c1, c2, c3, pixels.data(), width, energyLimit, f.orientation.data() + base,
                     f.measure.data() + base);
    for (; x < width; ++x)
      Judge(c0[x], c1[x], c2[x], c3[x], int64_t(rows) * (std::min(width - 1, x + radius) - std::max(0, x - radius) + 1),
            energyLimit, f.orientation[base + x], f.measure[base + x]);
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
    RowDifferences(n, y, column);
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
