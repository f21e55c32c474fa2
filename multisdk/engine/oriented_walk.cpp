// Walks along a direction: the pixel offsets of up to 32 steps per direction,
// from the table sines and cosines, with steps that land on the pixel of the
// step before left out. The offsets into the image are rebuilt only when the
// image width changes.
#include <array>
#include <cstddef>
#include <vector>

#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {
namespace {

struct WalkTable {
  int width = -1;
  // Per direction: the distinct steps in order, each with its row and column
  // offsets and its offset in the image; `upTo[s]` counts the steps of index <= s.
  struct Direction {
    std::vector<int8_t> dy, dx;
    std::vector<int> offset;
    std::array<uint8_t, pp::kWalkSteps + 1> upTo{};
  };
  std::array<Direction, kStepsPerTurn> directions;

  void Build(int imageWidth) {
    width = imageWidth;
    const DirectionTables& t = Tables();
    for (int d = 0; d < kStepsPerTurn; ++d) {
      Direction& dir = directions[d];
      dir.dy.clear();
      dir.dx.clear();
      dir.offset.clear();
      int lastY = 0, lastX = 0;
      dir.upTo[0] = 0;
      for (int i = 1; i <= pp::kWalkSteps; ++i) {
        // Floored offsets of (i x sine + 512) / 1024.
        const int dy = (i * t.sine[d] + 512) >> 10, dx = (i * t.cosine[d] + 512) >> 10;
        if (dy != lastY || dx != lastX) {
          lastY = dy;
          lastX = dx;
          dir.dy.push_back(int8_t(dy));
          dir.dx.push_back(int8_t(dx));
          dir.offset.push_back(dy * width + dx);
        }
        dir.upTo[i] = uint8_t(dir.offset.size());
      }
    }
  }
};

const WalkTable& WalkTableFor(int width) {
  thread_local WalkTable table;
  if (table.width != width) table.Build(width);
  return table;
}

}  // namespace

LineStats WalkHalfLine(const std::vector<uint8_t>& image, int width, int height, int y, int x, int dir, int steps) {
  const WalkTable::Direction& d = WalkTableFor(width).directions[dir];
  const uint8_t* centre = &image[size_t(y) * width + x];
  LineStats stats;
  stats.sum = *centre;
  stats.squares = *centre * *centre;
  const int n = d.upTo[steps < 0 ? 0 : steps > pp::kWalkSteps ? pp::kWalkSteps : steps];
  int k = 0;
  if (y >= pp::kWalkSteps && x >= pp::kWalkSteps && y < height - pp::kWalkSteps && x < width - pp::kWalkSteps) {
    for (; k < n; ++k) {
      const int v = centre[d.offset[k]];
      stats.sum += v;
      stats.squares += v * v;
    }
  } else {
    // Near the border the walk stops before the first step that leaves the image.
    for (; k < n; ++k) {
      const int yy = y + d.dy[k], xx = x + d.dx[k];
      if (yy < 0 || xx < 0 || yy >= height || xx >= width) break;
      const int v = centre[d.offset[k]];
      stats.sum += v;
      stats.squares += v * v;
    }
  }
  stats.count = k + 1;
  return stats;
}

}  // namespace hollis
