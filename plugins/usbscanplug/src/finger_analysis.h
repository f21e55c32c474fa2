// Decides whether a frame shows a finger: the ridge activity of the frame and
// the share of its 8 x 8 blocks that hold no ridge pattern.
#pragma once

#include <cstdint>

namespace usbscan {

struct FingerAnalysis {
  int activity = 0;
  double emptyBlocks = 100.0;  // percent
  bool Finger() const;
};

FingerAnalysis AnalyseFrame(const uint8_t* frame);  // kFrameWidth x kFrameHeight

}  // namespace usbscan
