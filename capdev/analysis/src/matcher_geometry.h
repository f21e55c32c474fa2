// Geometric consistency of matched minutia pairs: warp, motion and rigid estimates.
#pragma once

#include <cstdint>

namespace capan {

struct MatchedPair {
  int16_t xA, yA, xB, yB;
  float error;
  float rotation;  // wrap(angle A - angle B)
};

struct WarpResult {
  float wa = 1, wd = 1;
  int outliers[6];
  int outlierCount = 0;
};

// Pairs sorted by error.
WarpResult matchWarpEstimate(const MatchedPair* pairs, int n);

struct MotionResult {
  float rotation = 0, sigAng = 0, altRot = 0;
  int xOffset = 0, yOffset = 0;
};
MotionResult matchMotionEstimate(const MatchedPair* pairs, int n, const WarpResult& warp);

}  // namespace capan
