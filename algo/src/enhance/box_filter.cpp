#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enhance/enhance.h"

namespace ridge::enhance {

void BoxFilterPlain(uint8_t* map, int width, int height, int radius) {
  if (radius < 1 || radius > 5) return;
  // Summed-area table over a copy, so reading and writing in place agree.
  std::vector<int> sat(static_cast<size_t>(width + 1) * (height + 1), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      sat[(y + 1) * (width + 1) + x + 1] = map[y * width + x] + sat[y * (width + 1) + x + 1] +
                                           sat[(y + 1) * (width + 1) + x] - sat[y * (width + 1) + x];
  for (int y = 0; y < height; ++y) {
    const int y0 = y - radius < 0 ? 0 : y - radius, y1 = y + radius >= height ? height - 1 : y + radius;
    for (int x = 0; x < width; ++x) {
      const int x0 = x - radius < 0 ? 0 : x - radius, x1 = x + radius >= width ? width - 1 : x + radius;
      const int sum = sat[(y1 + 1) * (width + 1) + x1 + 1] - sat[y0 * (width + 1) + x1 + 1] -
                      sat[(y1 + 1) * (width + 1) + x0] + sat[y0 * (width + 1) + x0];
      map[y * width + x] = static_cast<uint8_t>(sum / ((x1 - x0 + 1) * (y1 - y0 + 1)));
    }
  }
}

void BoxFilter(uint8_t* map, int width, int height, int radius) {
  if (radius < 1 || radius > 5 || width < 1 || height < 1) return;
  // Column sums over the window rows of a copy, moved down row by row; along
  // each row a running sum of them. Windows cut by the left or right edge divide
  // by their own count; whole ones by the row's count, as a multiplication by
  // floor(2^32 / count) + 1: for sums below 2^15 the product errs by less than
  // 2^-17 above the quotient, less than the 1 / count a fraction lies below the
  // next integer.
  thread_local std::vector<uint8_t> copyBuffer;
  thread_local std::vector<int> columnBuffer;
  copyBuffer.assign(map, map + static_cast<size_t>(width) * height);
  columnBuffer.assign(static_cast<size_t>(width), 0);
  const uint8_t* __restrict copy = copyBuffer.data();
  int* __restrict columns = columnBuffer.data();
  auto addRow = [&](int y, int sign) {
    const uint8_t* __restrict row = copy + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) columns[x] += sign * row[x];
  };
  for (int y = 0; y < std::min(radius, height); ++y) addRow(y, 1);
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) addRow(y + radius, 1);
    if (y - radius - 1 >= 0) addRow(y - radius - 1, -1);
    const int rows = std::min(height - 1, y + radius) - std::max(0, y - radius) + 1;
    const uint64_t multiplier = (uint64_t{1} << 32) / static_cast<uint64_t>(rows * (2 * radius + 1)) + 1;
    uint8_t* __restrict out = map + static_cast<size_t>(y) * width;
    int sum = 0;
    for (int x = 0; x < std::min(radius, width); ++x) sum += columns[x];
    auto cut = [&](int x) {
      if (x + radius < width) sum += columns[x + radius];
      if (x - radius - 1 >= 0) sum -= columns[x - radius - 1];
      const int cols = std::min(width - 1, x + radius) - std::max(0, x - radius) + 1;
      out[x] = static_cast<uint8_t>(sum / (cols * rows));
    };
    const int inner = std::min(width, radius), outer = std::max(inner, width - radius);
    int x = 0;
    for (; x < inner; ++x) cut(x);
    for (; x < outer; ++x) {
      sum += columns[x + radius];
      if (x - radius - 1 >= 0) sum -= columns[x - radius - 1];
      out[x] = static_cast<uint8_t>((static_cast<uint64_t>(sum) * multiplier) >> 32);
    }
    for (; x < width; ++x) cut(x);
  }
}

}  // namespace ridge::enhance
