// Tables over the 8-bit neighbour pattern (bit k: neighbour k has the same
// label), built once per process.
#pragma once

#include <cstdint>

namespace ridge::legacy {

struct Runs {
  uint8_t count = 0;     // directions found (at most four)
  uint8_t dir[4] = {};   // in the order the runs end, scanning bits 0 upwards
  bool bad = false;      // a run of 4 or more, or of 3 starting on an axial bit
  bool simple = false;   // no run, or two runs and nothing bad
};

// One circular run of 3..6 set bits, or no bit set.
bool Deletable(uint8_t pattern);
const Runs& RunsOf(uint8_t pattern);

// Back masks: B[k] clears the neighbours a step in direction k came from.
inline constexpr uint8_t kBackMask[8] = {0xC7, 0xDF, 0x1F, 0x7F, 0x7C, 0xFD, 0xF1, 0xF7};

}  // namespace ridge::legacy
