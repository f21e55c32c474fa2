// Block ridge directions of the classic chain: pixel-pattern votes and the
// three-pass mode filter.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// Direction codes (estimation order 0..7) of the inner blocks into codes; the
// ring gets 0 (top and bottom rows) and 2 (left and right columns).
void EstimateDirectionsByVotes(const Plane& grey, BlockMap& codes);
// Three mode-filter passes from codes into smoothed; codes ends holding the
// smoothed values, smoothed's ring becomes 0 / 2.
void SmoothDirectionsByVotes(BlockMap& codes, BlockMap& smoothed);

}  // namespace ridge::ext
