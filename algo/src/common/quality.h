// Template quality from the minutiae's quality bytes, shared by the extraction
// library's quality level and the matcher's sample rating.
#pragma once

#include "ridgetypes.h"

namespace ridge {

struct QualityRating {
  int value = 0;  // 0 .. 100 and above
  int level = -1; // 0 best .. 4; -1 when every quality byte is 0
};

// value = 100 x (sum of qualities >= 192) / (sum of all - sum of those <= 48),
// scaled down for fewer than 20 or more than 40 minutiae. When every non-zero
// quality is 48 or less the value is 0 (level 4), with no division.
QualityRating RateTemplateQuality(const MinutiaRecord* records, int n);

}  // namespace ridge
