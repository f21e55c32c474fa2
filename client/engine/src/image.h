// Working images of the extraction: one byte per pixel, row by row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace clientengine {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * width; }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * width; }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Orientation-and-mask image: bits 0-6 the ridge orientation (120 or more: none),
// bit 7 background.
constexpr uint8_t kBackground = 0x80;
constexpr uint8_t kOrientationBits = 0x7F;
constexpr uint8_t kNoPixelOrientation = 0x7F;
inline int OrientationOf(uint8_t m) { return (m & kOrientationBits) < 120 ? (m & kOrientationBits) : -1; }
inline bool IsBackground(uint8_t m) { return m & kBackground; }

constexpr int kBlock = 16;

// Window sums over (2r + 1) x (2r + 1) windows cut at the image border, from
// running sums over columns and rows; calls out(x, y, sum, pixelCount) for every pixel.
template <typename Sum, typename Value, typename Out>
void ForEachWindowSum(int width, int height, int r, Value value, Out out) {
  std::vector<Sum> column(width, 0);
  for (int y = 0; y < r && y < height; ++y)
    for (int x = 0; x < width; ++x) column[x] += value(x, y);
  for (int y = 0; y < height; ++y) {
    if (y + r < height)
      for (int x = 0; x < width; ++x) column[x] += value(x, y + r);
    if (y - r - 1 >= 0)
      for (int x = 0; x < width; ++x) column[x] -= value(x, y - r - 1);
    const int rows = std::min(height - 1, y + r) - std::max(0, y - r) + 1;
    Sum sum = 0;
    for (int x = 0; x < r && x < width; ++x) sum += column[x];
    for (int x = 0; x < width; ++x) {
      if (x + r < width) sum += column[x + r];
      if (x - r - 1 >= 0) sum -= column[x - r - 1];
      const int cols = std::min(width - 1, x + r) - std::max(0, x - r) + 1;
      out(x, y, sum, rows * cols);
    }
  }
}

}  // namespace clientengine
