// The feedback loops between the card or USB sensor and its images: automatic
// exposure, finger placement and the surface (dust) check.
#pragma once

#include "senctl/state.h"

namespace senctl {

// 0 settled, else the capture status (2 reset, -2 adjusting, -3 too bright).
int AdjustExposure(SensorImage& image);
// Transition count of the contrast picture (exposure step 4). Exposed for tests.
int ContrastTransitions(const SensorImage& contrast);
// `state` in and out: 1 goes on, any other value starts over. Returns 0 placed,
// 1 go on, 3 the extractor failed, -1 time-out.
int CheckPlacement(const SensorImage& image, int& state);
int CheckDust();
// The swipe dust check's choice: a driver version of 1.3.1 or later takes the short check.
bool ShortSwipeDustCheck(const char* version);

}  // namespace senctl
