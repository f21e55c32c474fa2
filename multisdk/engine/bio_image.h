// The image record: a header with the sensor's and the requested geometry, the
// pixels (8-bit grey, row by row, sensor width x height bytes), the sensor type
// code, the vendor's raw code of the last read and the capture information.
// It holds a pointer and uses the native 64-bit layout; it never leaves the
// process.
#pragma once

#include <cstdint>

namespace hollis {

struct BioImage {
  uint16_t width = 0, height = 0, dpi = 0;                    // the sensor's image
  uint16_t requestedWidth = 0, requestedHeight = 0, requestedDpi = 0;
  uint8_t* pixels = nullptr;
  int32_t typeCode = 0;
  int32_t rawCode = 0;
  int32_t info[7] = {};   // capture information (only the Atmel sensor fills it)
  int32_t heaterState = 0;
  int32_t reserved = 0;
  int32_t heaterPreference = 0;
};

}  // namespace hollis
