#include "serverlink/layouts.h"

namespace serverlink {

int ExpandGreyToRgbRows(uint8_t* dest, size_t destSize, const uint8_t* grey, int width, int height) {
  if (!dest || !grey || width <= 0 || height <= 0) return -1;
  const int padding = RgbRowPadding(width);
  const size_t stride = static_cast<size_t>(3 * width + padding);
  if (stride * static_cast<size_t>(height) > destSize) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = grey + static_cast<size_t>(y) * width;
    uint8_t* row = dest + static_cast<size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
  }
  return padding;
}

}  // namespace serverlink
