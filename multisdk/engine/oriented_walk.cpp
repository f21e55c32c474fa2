// The walk tables, one per thread, rebuilt when the image width changes.
#include "oriented_walk.h"

#include <cstdint>

#include "pipeline_stages.h"

namespace hollis {

// A step's offset in the image fits the table's 16 bits for every width the pipeline takes.
static_assert(kWalkSteps * (pp::kMaxSide + 1) <= INT16_MAX);

void WalkTable::Build(int imageWidth) {
  width = imageWidth;
  const DirectionTables& t = Tables();
  for (int d = 0; d < kStepsPerTurn; ++d) {
    int lastY = 0, lastX = 0, count = 0;
    upTo[0][d] = 0;
    for (int i = 1; i <= kWalkSteps; ++i) {
      // Floored offsets of (i x sine + 512) / 1024.
      const int row = (i * t.sine[d] + 512) >> 10, column = (i * t.cosine[d] + 512) >> 10;
      if (row != lastY || column != lastX) {
        lastY = row;
        lastX = column;
        dy[d][count] = int8_t(row);
        dx[d][count] = int8_t(column);
        offsets[d].step[count++] = int16_t(row * width + column);
      }
      upTo[i][d] = uint8_t(count);
    }
  }
}

const WalkTable& WalkTableFor(int width) {
  thread_local WalkTable table;
  if (table.width != width) table.Build(width);
  return table;
}

}  // namespace hollis
