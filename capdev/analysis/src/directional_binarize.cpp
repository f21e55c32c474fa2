/*
 * Binarizes an inverted, smoothed image using one 7 x 7 kernel per block orientation code, with
 * eight kernels built once from three stored tables by transposing and mirroring.
 * imgDirectionalBinarize reads each block's code from the grid, sums the kernel window around each
 * pixel and writes 255 where the sum passes that code's threshold. Results wait in a four-row
 * scratch ring and go back into the image only when no later window reads that row.
 * imgWindowGeometry derives four window sizes from three integers.
 */
#include <cstring>

#include "filters.h"

namespace capan {
namespace {

using Kernel = int[7][7];

constexpr int kK0[7][7] = {
    {-64, 0, 37, 53, 37, 0, -64},     {-162, 0, 95, 134, 95, 0, -162}, {-230, 0, 135, 190, 135, 0, -230},
    {-254, 0, 149, 212, 149, 0, -254}, {-230, 0, 135, 190, 135, 0, -230}, {-162, 0, 95, 134, 95, 0, -162},
    {-64, 0, 37, 53, 37, 0, -64}};
constexpr int kK1[7][7] = {
    {17, 44, 49, 37, -31, -154, -189},  {4, 41, 100, 121, 47, -118, -235},  {-48, 58, 142, 173, 84, -71, -243},
    {-143, 41, 161, 226, 161, 41, -143}, {-243, -71, 84, 173, 142, 58, -48}, {-235, -118, 47, 121, 100, 41, 4},
    {-189, -154, -31, 37, 49, 44, 17}};
constexpr int kK2[7][7] = {
    {0, 44, 31, -31, -136, -245, 0},    {44, 66, 88, 64, -78, -199, -245}, {31, 88, 151, 162, 82, -78, -136},
    {-31, 64, 162, 204, 162, 64, -31},  {-136, -78, 82, 162, 151, 88, 31}, {-245, -199, -78, 64, 88, 66, 44},
    {0, -245, -136, -31, 31, 44, 0}};

constexpr int kThreshold[8] = {2332, 2464, 2358, 2464, 2332, 2464, 2358, 2464};

// Kernels indexed by orientation code: 0 to 2 are the stored tables, 3 and 4 are transposes, and 5
// to 7 are column mirrors.
struct Kernels {
  int k[8][7][7];
  Kernels() {
    auto copy = [](int (&dst)[7][7], const int (&src)[7][7]) { std::memcpy(dst, src, sizeof dst); };
    auto transpose = [](int (&dst)[7][7], const int (&src)[7][7]) {
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) dst[r][c] = src[c][r];
    };
    auto mirror = [](int (&dst)[7][7], const int (&src)[7][7]) {
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) dst[r][c] = src[r][6 - c];
    };
    copy(k[0], kK0);
    copy(k[1], kK1);
    copy(k[2], kK2);
    // Code 4 is code 0 turned a quarter: row r of k[4] is column r of k[0].
    transpose(k[4], k[0]);
    transpose(k[3], k[1]);
    mirror(k[7], k[1]);
    // This reads k[3], so it must run after the transpose that fills k[3].
    mirror(k[5], k[3]);
    mirror(k[6], k[2]);
  }
};

// Built on the first call only; C++ initializes a function-local static once, even when first
// calls run at the same time.
const Kernels& TheKernels() {
  static const Kernels kernels;
  return kernels;
}

}  // namespace

// Example with a=1, b=3, c=3: out = {0, 2, 3, 7}. That is the table extraction passes, so out[2] =
// 3 gives the full 7 x 7 window. Always returns 1.
int imgWindowGeometry(int a, int b, int c, int unused, int out[4]) {
  (void)unused;
  out[0] = (a - 1) / 2;
  out[1] = b / 2 + 1;
  out[2] = (c + 1) / 2 + out[1] - 1;
  out[3] = 2 * out[2] + 1;
  return 1;
}

// Orientation-tuned 7 x 7 filter and threshold: ridge (bright after inversion)
// becomes 255, everything else 0, with a zero border of 5 pixels. Outputs wait in
// a ring of four rows so that every sum reads the unfiltered image.
int imgDirectionalBinarize(uint8_t** grid, int block, int cols, int rows, const int geometry[4], uint8_t** scratch,
                           uint8_t** img) {
  // Values from 0 to 2 shrink the window to (2*half+1) squared; any other value, including a
  // negative one, uses all 7 x 7 taps.
  const int half = geometry[2] >= 0 && geometry[2] < 3 ? geometry[2] : 3;  // kernels are 7 x 7
  const Kernels& kernels = TheKernels();
  const int margin = 5;
  // An image no more than 10 pixels wide or tall has no inner area, so it becomes all zero.
  if (cols <= 2 * margin || rows <= 2 * margin) {
    for (int y = 0; y < rows; ++y) std::memset(img[y], 0, cols);
    return 1;
  }
  // Windows stay inside the image because the 5-pixel margin exceeds the kernel radius of 3.
  const int lastRow = rows - 6;
  for (int y = margin; y <= lastRow; ++y) {
    // Row y goes to slot y % 4. The four slots hold rows y-3 to y, and the next row reuses the
    // slot of y-3.
    uint8_t* out = scratch[y & 3];
    const uint8_t* codes = grid[y / block];
    for (int x = margin; x <= cols - 6; ++x) {
      const int code = codes[x / block];
      // Background and no-direction codes give 0, so those blocks never produce ridge pixels.
      if (code >= 8) {
        out[x] = 0;
        continue;
      }
      const auto& k = kernels.k[code];
      int acc = 0;
      for (int dy = -half; dy <= half; ++dy) {
        const uint8_t* row = img[y + dy];
        const int* kr = k[dy + 3];
        for (int dx = -half; dx <= half; ++dx) acc += row[x + dx] * kr[dx + 3];
      }
      out[x] = acc > kThreshold[code] ? 255 : 0;
    }
    const int done = y - 3;  // no later sum reads this row any more
    // The sum for row y+1 reads rows y-2 upward, so row y-3 is final. It is copied now because the
    // next row overwrites its slot. Only columns margin to cols-margin-1 are written.
    if (done >= margin) std::memcpy(img[done] + margin, scratch[done & 3] + margin, cols - 2 * margin);
  }
  // The last three computed rows are still in the ring after the loop. The check skips rows above
  // the margin in very short images.
  for (int y = lastRow - 2; y <= lastRow; ++y)
    if (y >= margin) std::memcpy(img[y] + margin, scratch[y & 3] + margin, cols - 2 * margin);
  // Zeroes the top 5 rows, every row below lastRow, and 5 columns at each side, since the loops
  // never wrote those.
  for (int y = 0; y < rows; ++y) {
    if (y < margin || y > lastRow) {
      std::memset(img[y], 0, cols);
      continue;
    }
    std::memset(img[y], 0, margin);
    std::memset(img[y] + cols - margin, 0, margin);
  }
  return 1;
}

}  // namespace capan
