// The legacy extractor: smoothing, ternary binarisation, thinning, skeleton
// graph, probes and candidates; one retry with a radius one larger when the
// result is too weak.
#pragma once

#include <cstdint>
#include <vector>

#include "ext/settings.h"
#include "ridgetypes.h"

namespace ridge::legacy {

struct LegacyRun {
  int result = 0;             // record count, or -2, -3, -4, -71..-80
  std::vector<double> radii;  // the radius of each attempt
};

// Extracts from the w x h image, which is smoothed in place. Records are the
// candidates strongest first, quality-255 records nearest the centre at the
// head. `views` writes the intermediate images to the registered view slots.
LegacyRun ExtractLegacy(uint8_t* image, const ext::LegacyParameters& p, bool views,
                        std::vector<MinutiaRecord>& out);

// Whether runs at radius R and at the retry's R + 1 stay within the tables
// they read: the binarisation window must start inside the integral images
// (Ri of 7 or more) and the probe circles inside the distance table. A radius
// too small for a probe circle is served: its run ends with -2 at the set-up.
bool RadiusServed(double radius);

// Direction byte of a vector: 256 steps a turn, 0 towards +x, 64 towards +y.
uint8_t DirectionByte(double vx, double vy);

}  // namespace ridge::legacy
