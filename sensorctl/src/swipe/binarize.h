// A binarised bitmap of a swipe image, as grey.
#pragma once

#include <cstdint>

namespace swipe {

// `image` lines x width bytes; `out` 256 x 300 bytes: the grey rows of the
// bitmap (bottom-up as the bitmap keeps them) as far as they reach, white after.
void BinarizeImage(const uint8_t* image, int lines, int width, uint8_t* out);

}  // namespace swipe
