// Fingers for the stand-ins' simulated scanners.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simfinger {

// A grey finger image, row by row, 255 white.
struct Finger {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The finger of a scanner nobody scripted: "<settings root>/standins/<file>"
// (any image file of at most 1024 a side) when there is one, else impression
// turn % 3 + 1 of one real print of the sample data, else a built-in print.
Finger DefaultFinger(const std::string& file, int turn);

// The finger fitted to width x height: its middle part, padded with white.
Finger Fit(const Finger& finger, int width, int height);

}  // namespace simfinger
