// Scripting of the NBioBSP stand-in (libNBioBSP.so): readers that tests plug
// and unplug, fingers, and failing captures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define NBIOSIM_API __attribute__((visibility("default")))

namespace nbiosim {

NBIOSIM_API void Reset();
// The readers present (low byte type, high byte instance).
NBIOSIM_API void SetReaders(const std::vector<uint16_t>& ids);
// With a finger a capture ends at once with an image (first pixel counting
// the images made: 1, 2, ...); without one it waits, asking its callback.
NBIOSIM_API void SetFinger(bool on);
NBIOSIM_API void FailCaptures(int count);
// The next `count` image conversions fail, or give an image of no size.
NBIOSIM_API void FailConversions(int count, bool asEmptyImage);
// Returns once `ms` have passed since a captured record was last freed (at once
// when none was): a loaded plug-in spaces its captures by the time of the last
// one, which it notes before it frees that capture's records.
NBIOSIM_API void WaitSinceLastCapture(int ms);
NBIOSIM_API int Calls(const std::string& entryPoint);
NBIOSIM_API int OpenDevices();
NBIOSIM_API int LiveFirs();  // FIR handles not yet freed

}  // namespace nbiosim
