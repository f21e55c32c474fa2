/*
 * Makes a smooth random field: uniform values in [-1, 1] on a coarse grid of `cell` pixels,
 * blended per pixel by smooth-step bilinear interpolation, so every output stays within [-1, 1].
 */
#include "stages.h"

namespace fpsynth {

std::vector<float> SmoothNoise(Random& random, int width, int height, int cell) {
  // Two extra columns and rows keep the neighbours gx + 1 and gy + 1 inside the grid; width 100
  // with cell 40 gives gw 4, while gx reaches at most 2.
  const int gw = width / cell + 2, gh = height / cell + 2;
  std::vector<float> grid(static_cast<size_t>(gw) * gh);
  for (auto& g : grid) g = static_cast<float>(random.Uniform(-1, 1));
  std::vector<float> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const int gy = y / cell;
    float ty = static_cast<float>(y - gy * cell) / cell;
    // The smooth step 3t^2 - 2t^3 has zero slope at the grid nodes, which hides the grid lines.
    ty = ty * ty * (3 - 2 * ty);
    for (int x = 0; x < width; ++x) {
      const int gx = x / cell;
      float tx = static_cast<float>(x - gx * cell) / cell;
      tx = tx * tx * (3 - 2 * tx);
      const float* r0 = &grid[static_cast<size_t>(gy) * gw + gx];
      const float* r1 = r0 + gw;
      const float top = r0[0] + (r0[1] - r0[0]) * tx;
      const float bottom = r1[0] + (r1[1] - r1[0]) * tx;
      out[static_cast<size_t>(y) * width + x] = top + (bottom - top) * ty;
    }
  }
  return out;
}

}  // namespace fpsynth
