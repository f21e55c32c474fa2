// Stands in for the ZYN201's streaming print: asked for an open-ended print
// (parameters 88 and 89 set, more lines than a print holds), the simulated
// sensor sends lines without a finger, then the swipe over its image at its
// swipe speed, optionally the finger resting on the last row, then lines
// without a finger again, until it has sent every line asked for or it stalls.
#pragma once

#include <cstdint>
#include <vector>

#include "zyndriver/swipe_sensor.h"

namespace zyndriver {

struct SwipeScript {
  uint32_t idleLines = 64;   // lines without a finger before the swipe
  uint32_t swipeLines = 0;   // 0: until the swipe has passed the image's last row
  uint32_t restLines = 0;    // the finger resting on the last row after the swipe
  uint32_t stallAfter = 0;   // 0: never; else the sensor sends only this many lines
};

// The value every data column of a line without a finger reads.
inline constexpr uint8_t kNoFingerValue = 230;

// The swipe's line count for an image: until its last row is passed.
uint32_t swipeLineCount(const GreyImage& image, const SwipeScript& script, double rowsPerLine);

// A streamed print of `lineCount` lines (fewer when it stalls), made a part
// at a time as the sensor sends it; time stamps advance 28 ticks a line
// across the whole stream.
class LineStream {
 public:
  LineStream(const GreyImage& image, const SwipeScript& script, double rowsPerLine, uint32_t lineCount);
  // The next lines, at most `lines` of them; none once every line is sent.
  std::vector<uint8_t> next(uint32_t lines);
  bool done() const { return sent_ == total_; }

 private:
  SwipeScript script_;
  uint32_t swipe_, total_, sent_ = 0;
  std::vector<uint8_t> swiped_;  // the swipe's lines as a print of it
  std::vector<uint8_t> empty_;   // a line without a finger
};

// The whole of a streamed print at once.
std::vector<uint8_t> streamLines(const GreyImage& image, const SwipeScript& script, double rowsPerLine,
                                 uint32_t lineCount);

}  // namespace zyndriver
