// Print and background: a pixel is print when most of its window is coherent
// or when it lies near a singular point; the quality is the mean coherence of the print.
// On the alternative path the flow image holds the four-direction measure: a pixel
// flows when its measure is below the segmentation limit, and the quality is the
// mean measure of the print (255 without print).
#include "stages.h"

namespace clientengine {

int SegmentAndRate(const Image& flow, const Minutia* singular, int singularCount, const EngineContext& c,
                   Image& m) {
  const int r = c.segmentationRadius;
  const int half = (2 * r + 1) * (2 * r + 1) / 2;
  const int guard = c.singularGuardRadius * c.singularGuardRadius;
  int64_t sum = 0, print = 0;
  ForEachWindowSum<int32_t>(
      flow.width, flow.height, r,
      [&](int x, int y) {
        const int v = flow.at(x, y);
        return int32_t(c.alternativePath ? v < c.altSegmentationLimit : v > c.coherenceLimit);
      },
      [&](int x, int y, int32_t coherent, int) {
        bool isPrint = coherent > half;
        for (int k = 0; k < singularCount && !isPrint; ++k) {
          const int dx = x - singular[k].x, dy = y - singular[k].y;
          isPrint = dx * dx + dy * dy < guard;
        }
        uint8_t& mask = m.at(x, y);
        if (isPrint) {
          sum += flow.at(x, y), ++print;
          mask &= ~kBackground;
        } else {
          mask |= kBackground;
        }
      });
  return print ? int(sum / print) : (c.alternativePath ? 255 : 0);
}

}  // namespace clientengine
