/*
 * Tracks, across calls, whether a finger lies steady. Each frame is darkened, block-filtered and
 * handed to the extractor, and the shared PlacementState keeps a quality score, its best value and
 * the time that best last jumped.
 */
#include <algorithm>

#include "plat/clock.h"
#include "senctl/bindings.h"
#include "senctl/feedback.h"
#include "senctl/image_tools.h"

namespace senctl {
namespace {

constexpr uint32_t kPlacementLimitMs = 10000;
constexpr uint32_t kStableMs = 1000;
constexpr int kMaxMinutiae = 60;
constexpr int kGoodQuality = 193;

}  // namespace

int CheckPlacement(const SensorImage& image, int& state) {
  PlacementState& p = S().placement;
  Images& w = Work();
  const uint32_t now = plat::TickCount();
  if (state != 1) {
    p.score = p.best = 0;
    p.count = -1;
    p.start = p.change = p.evaluation = now;
  }
  ClipAndShift(image, w.b, 16, 255, 0);
  BlockFilter(w.b, w.b, 7, 14);
  int found = 0;
  if (const ExtractorEntries* x = Extractor()) {
    MinutiaRecord* minutiae = nullptr;
    found = x->xtrtk10(&w.b, &minutiae);
    if (found > 0 && minutiae) {
      const int n = std::min(found, kMaxMinutiae);
      int score = 0;
      for (int i = 0; i < n; ++i) {
        const int q = minutiae[i].quality;
        // Qualities of 193 and up add, and lower ones subtract without going below 0: 200, 100,
        // 250 gives 350.
        score = q >= kGoodQuality ? score + q : std::max(score - q, 0);
      }
      p.score = score;
      if (score > p.best) {
        if (score - p.best > 256) p.change = now;
        p.best = score;
        p.count = n;
      } else if (p.best - score > 2560 || (score < 1920 && n > 40)) {
        p.best = p.count = 0;
        p.change = now;
        state = 1;
      }
    } else {
      p.best = p.count = 0;
      p.change = now;
      state = 1;
    }
    if (minutiae) x->xtrfree(minutiae);
    p.evaluation = plat::TickCount();
  } else {
    p.best = p.count = 0;
    p.change = now;
    state = 1;
  }
  if (plat::TicksSince(p.start, plat::TickCount()) > kPlacementLimitMs) return state = -1;
  if (found == -4) return state = 3;
  // A finger counts as placed once the best score has gone 1000 ms without a jump over 256 and
  // minutiae were counted. The time-out is tested before the extractor failure.
  if (plat::TicksSince(p.change, p.evaluation) >= kStableMs && p.count > 0) return state = 0;
  return 1;
}

}  // namespace senctl
