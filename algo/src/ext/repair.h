// Skeleton repair and false-minutia filters: joins facing endings, closes small
// loops, cuts bridges, thins out crowded candidates and bridges gaps.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// On exit the skeleton holds only 0 and 1 and the list the surviving endings
// and bifurcations in their order.
void RepairSkeleton(Plane& skeleton, CandidateList& candidates);

}  // namespace ridge::ext
