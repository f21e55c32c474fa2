// Cleaning of the skeleton and its minutia candidates: spurs shorter than a
// trace length are erased, and the endings and bifurcations whose traces run
// their length become candidates.
#pragma once

#include <functional>
#include <vector>

#include "minutia_candidates.h"
#include "skeleton.h"

namespace hollis {

// A trace length (pixels) at the skeleton pixel in row y, column x.
using LengthAt = std::function<int(int y, int x)>;

struct TraceLengths {
  LengthAt spur;         // pass one: the spurs erased
  LengthAt ending;       // pass two: an ending's trace
  LengthAt bifurcation;  // pass two: each branch of a bifurcation
};

// Cleans the labelled skeleton in the order endings pass one, bifurcations
// pass one, endings pass two (facing endings bridged), bifurcations pass two,
// and returns the candidates: endings first, then bifurcations, each group in
// row order (at most `maxCandidates`).
std::vector<MinutiaCandidate> CleanSkeleton(Skeleton& s, const TraceLengths& lengths, int maxCandidates);

}  // namespace hollis
