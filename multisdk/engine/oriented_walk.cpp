// Walks along a direction: the pixel offsets of up to 32 steps per direction,
// from the table sines and cosines, with steps that land on the pixel of the
// step before left out.
#include <array>
#include <cstddef>
#include <vector>

#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {
namespace {

struct Step {
  int8_t index, dy, dx;
};

struct WalkTables {
  std::array<std::vector<Step>, kStepsPerTurn> steps;
  WalkTables() {
    const DirectionTables& t = Tables();
    for (int d = 0; d < kStepsPerTurn; ++d) {
      int lastY = 0, lastX = 0;
      for (int i = 1; i <= pp::kWalkSteps; ++i) {
        // Floored offsets of (i x sine + 512) / 1024.
        const int dy = (i * t.sine[d] + 512) >> 10, dx = (i * t.cosine[d] + 512) >> 10;
        if (dy == lastY && dx == lastX) continue;
        lastY = dy;
        lastX = dx;
        steps[d].push_back({int8_t(i), int8_t(dy), int8_t(dx)});
      }
    }
  }
};

const WalkTables& Walks() {
  static const WalkTables tables;
  return tables;
}

}  // namespace

LineStats WalkHalfLine(const std::vector<uint8_t>& image, int width, int height, int y, int x, int dir, int steps) {
  const uint8_t* centre = &image[size_t(y) * width + x];
  LineStats stats;
  stats.sum = *centre;
  stats.squares = *centre * *centre;
  stats.count = 1;
  const bool clear = y >= pp::kWalkSteps && x >= pp::kWalkSteps && y < height - pp::kWalkSteps &&
                     x < width - pp::kWalkSteps;
  for (const Step& s : Walks().steps[dir]) {
    if (s.index > steps) break;
    if (!clear) {
      const int yy = y + s.dy, xx = x + s.dx;
      if (yy < 0 || xx < 0 || yy >= height || xx >= width) break;
    }
    const int v = centre[s.dy * width + s.dx];
    stats.sum += v;
    stats.squares += v * v;
    ++stats.count;
  }
  return stats;
}

}  // namespace hollis
