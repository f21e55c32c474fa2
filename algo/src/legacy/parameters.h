// Constants of the legacy extractor, in one table. Its tunable parameters
// (radius, deviation, offsets, minimum counts) are ext::LegacyParameters.
#pragma once

#include <cstdint>

namespace ridge::legacy {

// Geometry of the image the legacy extractor works on (the library's).
inline constexpr int kWidth = 256;
inline constexpr int kHeight = 300;
inline constexpr int kStride = 256;
inline constexpr int kImagePixels = kStride * kHeight;

// Pre-filter: the pixels that give the means, and the white limit.
inline constexpr int kPrefilterMargin = 3;   // x and y from 3 to size - 5
inline constexpr int kPrefilterFarMargin = 5;
inline constexpr int kPrefilterLimit = 224;

// Pre-smoothing: 18 x 18 blocks from (2, 6), their direction codes.
inline constexpr int kSmoothBlock = 18;
inline constexpr int kSmoothLeft = 2;
inline constexpr int kSmoothTop = 6;
inline constexpr int kSmoothFarMargin = 19;  // a block starts below size - 19
inline constexpr int kUniformCount = 298;    // pixels of one grey value that make a block uniform
inline constexpr int64_t kFlatSpread = 325126;  // max S - min S below this: no direction
inline constexpr uint8_t kCodeFlat = 8, kCodeUniform = 9;
inline constexpr int kSmoothDirections = 8;
inline constexpr int kSmoothDx[kSmoothDirections] = {2, 2, 2, 1, 0, -1, -2, -2};
inline constexpr int kSmoothDy[kSmoothDirections] = {0, 1, 2, 2, 2, 2, 2, 1};

// Ternary binarisation: labels and the window (rows y - Ri + 8 .. y + Ri - 8).
inline constexpr uint8_t kDark = 0, kNeutral = 1, kBright = 2;
inline constexpr int kWindowNear = 8, kWindowFar = 7;
inline constexpr int kIsolatedLap8 = 15, kIsolatedLap4 = 5, kIsolatedBrightLap8 = -14;
inline constexpr int kSpeckMargin = 2, kSpeckFarMargin = 4;

// Errors of a run.
inline constexpr int kErrNoProbe = -2;
inline constexpr int kErrFewLabelled = -3;
inline constexpr int kErrWeak = -4;

}  // namespace ridge::legacy
