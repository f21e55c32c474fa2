// The client's GIF resources, drawn when the program is built (desktop/assets).
#pragma once

#include <cstdint>
#include <span>

namespace desktop {

// The searching dialog's animation (control 1210), 195 x 90.
inline constexpr int kSearchingAnimation = 140;
// The scan dialog's swipe animation (control 1050), 139 x 149.
inline constexpr int kSwipeAnimation = 185;

// The GIF bytes of resource `id`; empty when the program has no such resource.
std::span<const uint8_t> GifResource(int id);

}  // namespace desktop
