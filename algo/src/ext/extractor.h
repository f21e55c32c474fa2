// The current extractor: crop in, minutia records out.
#pragma once

#include <cstdint>
#include <vector>

#include "ridgetypes.h"

namespace ridge::ext {

// Extracts from the 256 x 288 crop (rows 6..293 of the sensor image). FILTER 0
// or below runs the classic chain, 1 the enhancement path, 2 or more adds its
// spectral stage. Returns 0 with 4..60 records, or a negative stage code.
int ExtractMinutiae(const uint8_t* crop, int threshold, int filter, std::vector<MinutiaRecord>& out);

}  // namespace ridge::ext
