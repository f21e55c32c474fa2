// The caller's ProcWorkRecord and the legacy extractor's parameters.
#pragma once

#include <cstdint>

#include "ext/settings.h"
#include "ridgetypes.h"

namespace ridge::ext {

void RegisterProcWork(ProcWorkRecord* record);
// With a record registered: words 0-1 into it and words 2-9 as parameters.
void SetProcWork(const int32_t values[10]);
void GetProcWork(int32_t values[10]);
LegacyParameters CurrentLegacyParameters();
// The binarisation's deviation and offsets back to 8.0, -8 and 8 (the
// pre-filter set stays).
void ResetLegacyBinarisation();
// Word 0 of the registered record switches the legacy path's view output.
bool LegacyViewsOn();

}  // namespace ridge::ext
