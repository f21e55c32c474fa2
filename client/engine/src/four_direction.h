// Four-direction ridge-flow estimator: the summed absolute differences of
// neighbouring pixels along 0, 45, 90 and 135 degrees (diagonals weighted
// 71 / 100). The orientation is the direction of least variation and the
// measure 255 x least / greatest: low means strong, regular ridge flow.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "stages.h"

namespace clientengine {

struct FourDirection {
  std::vector<int8_t> orientation;  // -1: none
  std::vector<uint8_t> measure;     // 255 with no orientation

  FourDirection() = default;
  FourDirection(FourDirection&&) noexcept = default;
  FourDirection& operator=(FourDirection&&) noexcept = default;
  // The buffers still held go back to the thread's store for the next field.
  ~FourDirection() {
    GiveBuffer(std::move(orientation));
    GiveBuffer(std::move(measure));
  }
};

// One estimate from the four summed variations of `pixels` pixels. When the
// greatest mean variation per pixel is below `energyLimit` (or all four are
// equal) there is no orientation and the measure is 255.
void JudgeFourDirections(const int64_t sums[4], int64_t pixels, int energyLimit, int8_t& orientation,
                         uint8_t& measure);

// Per pixel over the (2r + 1)^2 window cut at the image border.
FourDirection FourDirectionField(const Image& w, int radius, int energyLimit = 0);

// Per block of 16 x 16 pixels, over the 3 x 3 blocks around each block (fewer
// at the grid edge): orientation and measure into `blocks` (its coherence grid
// holds the measure).
BlockField BlockFourDirection(const Image& n, int energyLimit);

// Per pixel over the (2r + 1)^2 window: orientation into the low bits of M (bit 7
// kept) and the measure into `measure`.
void FourDirectionPixels(const Image& n, int radius, int energyLimit, Image& m, Image& measure);

}  // namespace clientengine
