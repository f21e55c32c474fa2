/*
 * Smooths an 8-bit image in place with a 4 x 4 box average, rows first and then columns, each pass
 * buffered through `scratch`, which must hold max(cols, rows) - 2 bytes; the two outer rows and
 * columns on each side are then copied from their inner neighbours.
 */
#include "filters.h"

namespace capan {

// 4 x 4 box filter, separable, with the two outer rows and columns replicated.
void imgBoxSmooth4(uint8_t** img, int cols, int rows, uint8_t* scratch) {
  if (cols < 5 || rows < 5) return;
  for (int y = 0; y <= rows - 3; ++y) {
    uint8_t* p = img[y];
    // The window is x-2..x+1, so the average leans left: 10, 11, 12, 13 give (46 + 2) >> 2 = 12.
    int sum = p[0] + p[1] + p[2] + p[3];
    for (int x = 2; x <= cols - 3; ++x) {
      scratch[x] = static_cast<uint8_t>((sum + 2) >> 2);
      if (x + 2 < cols) sum += p[x + 2] - p[x - 2];
    }
    for (int x = 2; x <= cols - 3; ++x) p[x] = scratch[x];
  }
  for (int x = 2; x <= cols - 3; ++x) {
    int sum = img[0][x] + img[1][x] + img[2][x] + img[3][x];
    for (int y = 2; y <= rows - 3; ++y) {
      scratch[y] = static_cast<uint8_t>((sum + 2) >> 2);
      if (y + 2 < rows) sum += img[y + 2][x] - img[y - 2][x];
    }
    for (int y = 2; y <= rows - 3; ++y) img[y][x] = scratch[y];
  }
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = img[y];
    p[0] = p[1] = p[2];
    p[cols - 1] = p[cols - 2] = p[cols - 3];
  }
  for (int x = 0; x < cols; ++x) {
    img[0][x] = img[1][x] = img[2][x];
    img[rows - 1][x] = img[rows - 2][x] = img[rows - 3][x];
  }
}

}  // namespace capan
