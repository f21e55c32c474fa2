// Stands in for the ZYN201's streaming print (see the header).
#include "zyndriver/swipe_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zyndriver {

// Builds the raw line stream of a simulated swipe: swipeLineCount sets how many lines the swipe
// itself takes, LineStream renders those lines once and hands out numbered copies in order, and
// streamLines takes a whole stream in one call. A stream gives idle lines with no finger, then the
// swipe, then its last line repeated while the finger rests, then no-finger lines up to its total.
// A 300-row image at 2 rows a line gives 150 swipe lines; 301 rows give 151.
uint32_t swipeLineCount(const GreyImage& image, const SwipeScript& script, double rowsPerLine) {
  if (script.swipeLines) return script.swipeLines;
  if (image.height <= 0 || rowsPerLine <= 0) return 0;
  return static_cast<uint32_t>(std::ceil(image.height / rowsPerLine));
}

// A non-zero stallAfter cuts the stream short: with stallAfter 100 and lineCount 500, next never
// yields more than 100 lines in all.
LineStream::LineStream(const GreyImage& image, const SwipeScript& script, double rowsPerLine, uint32_t lineCount)
    : script_(script),
      swipe_(swipeLineCount(image, script, rowsPerLine)),
      total_(script.stallAfter ? std::min(script.stallAfter, lineCount) : lineCount),
      swiped_(printLines(image, swipe_, rowsPerLine, true)),
      empty_(printLines(GreyImage{}, 1, 1.0, false)) {
  std::fill(empty_.begin() + 4 + kImageFirstColumn, empty_.begin() + 4 + kImageFirstColumn + kImageColumns,
            kNoFingerValue);
}

std::vector<uint8_t> LineStream::next(uint32_t lines) {
  // Clamping to the lines still owed keeps sent_ at or below total_, so later calls return an
  // empty vector rather than running past the end.
  const uint32_t count = std::min(lines, total_ - sent_);
  std::vector<uint8_t> out(static_cast<size_t>(count) * kLineBytes);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = sent_ + k;
    const uint8_t* from = empty_.data();
    // The swipe, then the finger resting on its last row.
    if (i >= script_.idleLines && i - script_.idleLines < swipe_)
      from = swiped_.data() + static_cast<size_t>(i - script_.idleLines) * kLineBytes;
    else if (swipe_ && i >= script_.idleLines + swipe_ && i - script_.idleLines - swipe_ < script_.restLines)
      from = swiped_.data() + static_cast<size_t>(swipe_ - 1) * kLineBytes;
    uint8_t* line = out.data() + static_cast<size_t>(k) * kLineBytes;
    std::memcpy(line, from, kLineBytes);
    const auto stamp = static_cast<uint16_t>(i * 28u);
    line[2] = static_cast<uint8_t>(stamp);
    line[3] = static_cast<uint8_t>(stamp >> 8);
  }
  sent_ += count;
  return out;
}

std::vector<uint8_t> streamLines(const GreyImage& image, const SwipeScript& script, double rowsPerLine,
                                 uint32_t lineCount) {
  return LineStream(image, script, rowsPerLine, lineCount).next(lineCount);
}

}  // namespace zyndriver
