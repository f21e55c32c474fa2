// Stands in for the ZYN201's streaming print (see the header).
#include "zyndriver/swipe_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zyndriver {

uint32_t swipeLineCount(const GreyImage& image, const SwipeScript& script, double rowsPerLine) {
  if (script.swipeLines) return script.swipeLines;
  if (image.height <= 0 || rowsPerLine <= 0) return 0;
  return static_cast<uint32_t>(std::ceil(image.height / rowsPerLine));
}

std::vector<uint8_t> streamLines(const GreyImage& image, const SwipeScript& script, double rowsPerLine,
                                 uint32_t lineCount) {
  const uint32_t sent = script.stallAfter ? std::min(script.stallAfter, lineCount) : lineCount;
  const uint32_t swipe = swipeLineCount(image, script, rowsPerLine);
  // The swipe's lines as a print of it, the resting finger as its last line again.
  const std::vector<uint8_t> swiped = printLines(image, swipe, rowsPerLine, true);
  std::vector<uint8_t> empty = printLines(GreyImage{}, 1, 1.0, false);
  std::fill(empty.begin() + 4 + kImageFirstColumn, empty.begin() + 4 + kImageFirstColumn + kImageColumns,
            kNoFingerValue);
  std::vector<uint8_t> out(static_cast<size_t>(sent) * kLineBytes);
  for (uint32_t i = 0; i < sent; ++i) {
    const uint8_t* from = empty.data();
    if (i >= script.idleLines && i - script.idleLines < swipe)
      from = swiped.data() + static_cast<size_t>(i - script.idleLines) * kLineBytes;
    else if (swipe && i >= script.idleLines + swipe && i - script.idleLines - swipe < script.restLines)
      from = swiped.data() + static_cast<size_t>(swipe - 1) * kLineBytes;
    uint8_t* line = out.data() + static_cast<size_t>(i) * kLineBytes;
    std::memcpy(line, from, kLineBytes);
    const auto stamp = static_cast<uint16_t>(i * 28u);
    line[2] = static_cast<uint8_t>(stamp);
    line[3] = static_cast<uint8_t>(stamp >> 8);
  }
  return out;
}

}  // namespace zyndriver
