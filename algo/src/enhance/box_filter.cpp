#include <cstddef>
#include <vector>

#include "enhance/enhance.h"

namespace ridge::enhance {

void BoxFilter(uint8_t* map, int width, int height, int radius) {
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

}  // namespace ridge::enhance
