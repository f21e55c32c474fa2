// Minutia directions traced along the skeleton, the border filter, selection of
// the 60 nearest the centre and the neighbourhood quality.
#pragma once

#include <vector>

#include "ext/planes.h"
#include "ridgetypes.h"

namespace ridge::ext {

// Direction of a bifurcation: the bisector of the two closest of its three
// branch directions (256 steps a turn).
uint8_t BifurcationDirection(const int directions[3]);
// Gives every candidate its direction (0..255) or drops it; then the border
// filter. Returns 0, -1231 or -2231.
int TraceDirections(Plane& skeleton, CandidateList& candidates);
// Keeps at most 60 candidates nearest (128, 144) in their order. 0, -1221 or -2221.
int SelectNearestCentre(CandidateList& candidates);
// Records with quality, rows back in sensor-image coordinates. 0 or -1261.
int RateAndWrite(const CandidateList& candidates, std::vector<MinutiaRecord>& out);

}  // namespace ridge::ext
