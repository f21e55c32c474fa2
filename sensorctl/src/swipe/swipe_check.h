// Swipe check: a run of still line pairs in the reconstructed lines is a pause.
#pragma once

#include <cstdint>

#include "swipe/params.h"

namespace swipe {

struct SwipeCheckOptions {
  int deff = 800;   // DEFF_THRESHOLD: line-pair difference at which the finger moved
  int zero = 15;    // ZERO_THRESHOLD: still run that fails
  int filter = 2;   // SWIPECHK_FILTER: 1 median, 2 mean of 3 x 3, else none
  int skip = 40;    // SKIP_FRAME
  bool debug = false;
};

struct SwipeCheckWork {
  uint8_t picture[kMaxCheckLines * kLineWidth];
  uint8_t filtered[kMaxCheckLines * kLineWidth];
  int32_t sums[kMaxCheckLines];
  uint8_t moved[kMaxCheckLines];
};

// 0 no pause, -1 pause found. `lines` n lines of 240 bytes (at most 800 are used).
int SwipeCheck(const uint8_t* lines, int n, const SwipeCheckOptions& options, SwipeCheckWork& work);

}  // namespace swipe
