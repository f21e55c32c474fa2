// Minutia candidates of the legacy extractor: the surviving graph nodes with
// directions averaged over their neighbourhood, the strongest of each
// neighbourhood kept.
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/graph.h"
#include "legacy/probes.h"

namespace ridge::legacy {

struct Candidate {
  int16_t x = 0, y = 0;
  bool suppressed = false;
  Direction direction;
  float mvx = 0, mvy = 0, mw = 0;
  float strength = 0;
};

// The survivors in candidate-grid order.
std::vector<Candidate> SelectCandidates(const PixelPlane& plane, const Probes& probes,
                                        const std::vector<NodePosition>& nodes);

}  // namespace ridge::legacy
