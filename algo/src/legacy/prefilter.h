// The pre-filter of ridgextGetMinutiaeOld: darkens the print by an offset that
// follows its dark mean and whitens what is near white.
#pragma once

#include <cstdint>

namespace ridge::legacy {

// in and out are w x h images (the library's geometry); flags the sensor flag
// word given to ridgextInit. Without a family bit (0x01, 0x02, 0x04, 0x08,
// 0x200) out is a copy of in.
void Prefilter(const uint8_t* in, uint8_t* out, int flags);

}  // namespace ridge::legacy
