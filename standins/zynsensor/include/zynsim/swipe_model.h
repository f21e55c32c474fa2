// How the simulated sensor slices a finger into the raw lines and rate records
// of a swipe: the finger slides down over a 240-pixel line; each raw line holds
// the finger row under the line, inverted (ridges bright), and its rate record
// encodes the frame (0 to 24) of the swipe it belongs to as a step after k + 1
// bright bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace zynsim {

struct SwipeData {
  int lines = 0;
  std::vector<uint8_t> raw;    // lines x 240
  std::vector<uint8_t> rates;  // records x 26
};

// Raw lines a frame holds per output line: slow 2, normal 1, fast 0.6.
double LinesPerOutputLine(int speed);
// `finger` 256 x 300. `forcedLines` > 0 resamples the swipe to exactly that many
// lines; `rateRecords` > 0 cuts the rate records to that many.
SwipeData MakeSwipe(const uint8_t* finger, int speed, int forcedLines, int rateRecords);
// The sensor's own image of a finished swipe: 300 lines of `width` bytes (240 or
// 200), inverted, from the middle columns of the finger.
std::vector<uint8_t> SensorImageLines(const uint8_t* finger, int width);
// The built-in print: a synthetic finger, 256 x 300, usable for enrolment and verification.
std::vector<uint8_t> BuiltInFinger();

}  // namespace zynsim
