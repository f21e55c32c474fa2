// Swipe lines into a 256 x 300 SensorImage.
#pragma once

#include <cstdint>

#include "sensorimage.h"

namespace swipe {

// Reconstructed output lines, the first at the bottom: more than 340 lines
// skip the first n - 320, 301 to 340 skip (n - 300) / 2; the lines in use are
// centred; columns 8 to 247 take 255 - v (255 becomes 254), the rest is white.
void WriteReconstructedImage(const uint8_t* outLines, int n, SensorImage* image);
// Captured lines from the top: row r takes line r while r < lineCount; lines of
// 240 bytes go to columns 8 to 247 as 255 - v (with `keepWhiteMark`, 255 becomes
// 254), the rest is white. Lines of 200 bytes go unchanged to columns 28 to 227,
// columns 0 to 27 are 254 and everything else 192.
void WriteLinesFromTop(const uint8_t* lines, int lineCount, int lineWidth, bool keepWhiteMark, SensorImage* image);

}  // namespace swipe
