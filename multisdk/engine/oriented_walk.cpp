// The walk tables, one per thread, rebuilt when the image width changes.
#include "oriented_walk.h"

namespace hollis {

void WalkTable::Build(int imageWidth) {
  width = imageWidth;
  const DirectionTables& t = Tables();
  for (int d = 0; d < kStepsPerTurn; ++d) {
    Direction& dir = directions[d];
    int lastY = 0, lastX = 0, count = 0;
    dir.upTo[0] = 0;
    for (int i = 1; i <= kWalkSteps; ++i) {
      // Floored offsets of (i x sine + 512) / 1024.
      const int dy = (i * t.sine[d] + 512) >> 10, dx = (i * t.cosine[d] + 512) >> 10;
      if (dy != lastY || dx != lastX) {
        lastY = dy;
        lastX = dx;
        dir.dy[count] = int8_t(dy);
        dir.dx[count] = int8_t(dx);
        dir.offset[count++] = int16_t(dy * width + dx);
      }
      dir.upTo[i] = uint8_t(count);
    }
  }
}

const WalkTable& WalkTableFor(int width) {
  thread_local WalkTable table;
  if (table.width != width) table.Build(width);
  return table;
}

}  // namespace hollis
