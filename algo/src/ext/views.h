// View slots: caller buffers that receive intermediate images of the extractor.
#pragma once

#include <cstdint>

#include "ext/planes.h"

namespace ridge::ext {

inline constexpr int kViewSlots = 7;
enum ViewSlot : int { kViewBinary = 0, kViewThinned = 1, kViewSkeleton = 5, kViewSmoothed = 6 };

void RegisterView(int slot, uint8_t* buffer);
// Writes the working image into rows 6..293 of the slot's 256 x 300 buffer and
// fills the other rows with `fill`; nothing when the slot is empty.
void ShowView(int slot, const Plane& image, uint8_t fill);
// Writes a whole 256 x 300 image into the slot's buffer; nothing when empty.
void ShowImage(int slot, const uint8_t* image);

}  // namespace ridge::ext
