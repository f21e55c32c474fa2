// Walks along a direction: the pixel offsets of up to 32 steps per direction,
// from the table sines and cosines, with steps that land on the pixel of the
// step before left out. The offsets into the image are rebuilt only when the
// image width changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "direction_tables.h"

namespace hollis {

inline constexpr int kWalkSteps = 32;

// Sum, sum of squares and count of a walk, the centre included.
struct LineStats {
  int sum = 0, squares = 0, count = 0;
};

struct WalkTable {
  int width = -1;
  // Per direction: the distinct steps in order, their offsets in the image
  // (one cache line a direction) and their row and column offsets.
  // `upTo[s][dir]` counts the steps of index <= s: a pass's few walk lengths
  // keep their counts of every direction in a few cache lines.
  struct alignas(64) Offsets {
    std::array<int16_t, kWalkSteps> step{};  // 32 rows of up to 1022 pixels
  };
  std::array<Offsets, kStepsPerTurn> offsets;
  std::array<std::array<int8_t, kWalkSteps>, kStepsPerTurn> dy{}, dx{};
  std::array<std::array<uint8_t, kStepsPerTurn>, kWalkSteps + 1> upTo{};

  void Build(int imageWidth);

  // The walk from (y, x) along `dir` (0..503) for `steps` steps (0..32). A
  // walk that would leave the image is shortened to the rows or columns left
  // to the border it would cross (to the fewer of the two at a corner).
  LineStats Walk(const uint8_t* image, int height, int y, int x, int dir, int steps) const {
    const int16_t* offset = offsets[dir].step.data();
    const uint8_t* centre = image + size_t(y) * width + x;
    LineStats stats;
    stats.sum = *centre;
    stats.squares = *centre * *centre;
    int n = upTo[steps][dir];
    // The offsets grow away from the centre step by step, and step i lies at
    // most i pixels away along either axis: the last step is the farthest,
    // and a walk of as many steps as there are rows or columns left stays inside.
    if (n > 0) {
      const int lastY = y + dy[dir][n - 1], lastX = x + dx[dir][n - 1];
      int limit = steps;
      if (lastY < 0) limit = std::min(limit, y);
      if (lastY >= height) limit = std::min(limit, height - 1 - y);
      if (lastX < 0) limit = std::min(limit, x);
      if (lastX >= width) limit = std::min(limit, width - 1 - x);
      n = upTo[limit][dir];
    }
    int k = 0;
    for (; k < n; ++k) {
      const int v = centre[offset[k]];
      stats.sum += v;
      stats.squares += v * v;
    }
    stats.count = k + 1;
    return stats;
  }
};

// The calling thread's table for images of this width.
const WalkTable& WalkTableFor(int width);

}  // namespace hollis
