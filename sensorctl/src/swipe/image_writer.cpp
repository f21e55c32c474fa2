/*
 * Fills a SensorImage with swipe lines. Every pixel is first set to a background value, then each
 * line in use is written into one image row. A line is either inverted into the columns from 8
 * onward or, for 200-byte lines, copied unchanged after a 28-column margin.
 * WriteReconstructedImage places lines bottom-up and centred, and WriteLinesFromTop places them
 * top-down.
 */
#include "swipe/image_writer.h"

#include <cstring>

#include "swipe/params.h"

namespace swipe {
namespace {

constexpr int W = SENSOR_IMAGE_WIDTH;
constexpr int H = SENSOR_IMAGE_HEIGHT;
constexpr int kFirstColumn = 8;
constexpr int kNarrowWidth = 200;
constexpr int kNarrowFirstColumn = 28;
constexpr uint8_t kNarrowLeft = 254;
constexpr uint8_t kNarrowFill = 192;

uint8_t Inverted(uint8_t v, bool keepWhiteMark) {
  const uint8_t r = static_cast<uint8_t>(255 - v);
  // A zero input would give 255, the background fill; with keepWhiteMark it becomes 254, so
  // written pixels differ from untouched ones.
  return keepWhiteMark && r == 255 ? 254 : r;
}

}  // namespace

void WriteReconstructedImage(const uint8_t* outLines, int n, SensorImage* image) {
  std::memset(image->pixels, 255, sizeof(image->pixels));
  if (!outLines || n <= 0) return;
  int skip = 0, m = n;
  if (n > 340) {
    skip = n - 320;
    m = 320;
  } else if (n > 300) {
    skip = (n - 300) / 2;
    m = n - skip;
  }
  const int top = (300 - m) / 2;
  int next = skip;
  for (int r = 0; r < H; ++r) {
    if (!(r > top && r < top + m) || next >= n) continue;
    const uint8_t* line = outLines + static_cast<size_t>(next++) * kLineWidth;
    // Row H - 1 - r puts the first line used at the bottom.
    uint8_t* row = image->pixels + static_cast<size_t>(H - 1 - r) * W;
    for (int c = 0; c < kLineWidth; ++c) row[kFirstColumn + c] = Inverted(line[c], true);
  }
}

void WriteLinesFromTop(const uint8_t* lines, int lineCount, int lineWidth, bool keepWhiteMark, SensorImage* image) {
  const bool narrow = lineWidth == kNarrowWidth;
  std::memset(image->pixels, narrow ? kNarrowFill : 255, sizeof(image->pixels));
  if (!lines) return;
  for (int r = 0; r < H && r < lineCount; ++r) {
    // Any lineWidth other than 200 is read with a 240-byte stride.
    const uint8_t* line = lines + static_cast<size_t>(r) * (narrow ? kNarrowWidth : kLineWidth);
    uint8_t* row = image->pixels + static_cast<size_t>(r) * W;
    if (narrow) {
      std::memset(row, kNarrowLeft, kNarrowFirstColumn);
      std::memcpy(row + kNarrowFirstColumn, line, kNarrowWidth);
    } else {
      for (int c = 0; c < kLineWidth; ++c) row[kFirstColumn + c] = Inverted(line[c], keepWhiteMark);
    }
  }
}

}  // namespace swipe
