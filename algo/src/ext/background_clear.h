// Sensor control's background clearing, bound by name from "SENCTL.DLL".
#pragma once

#include "sensorimage.h"

namespace ridge::ext {

using BackgroundClearFn = int (*)(int mode, const SensorImage* src, SensorImage* dst, int* mean, int* dark,
                                  int* background, int* found);

// Binds while unbound: absent library or absent entry leave it unbound.
void BindBackgroundClear();
// The bound entry or nullptr.
BackgroundClearFn BoundBackgroundClear();

}  // namespace ridge::ext
