// Rating of enrolment samples and the choice of the best of three, shared by
// the scanner dialog and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "server_link.h"

namespace devbroker {

struct EnrolmentSample {
  TemplateBlock block{};  // the scrambled template, zeros after it
  int32_t count = 0;      // minutiae found (negative: the extraction failed)
  int quality = -1;       // level 0 (best) to 4, -1 when there is none
  int value = 0;          // the quality value shown on the quality bar
  // Poor (level 3 or 4) and failed samples are taken again.
  bool Usable() const { return count >= 1 && quality >= 0 && quality <= 2; }
};

// Extracts up to 60 minutiae of a 256 x 300 grey image and rates them.
EnrolmentSample RateSample(const std::vector<uint8_t>& image);
// The index (0..2) of the sample to keep, or -1 when the three are not consistent.
int SelectBest(std::array<EnrolmentSample, 3>& samples);

}  // namespace devbroker
