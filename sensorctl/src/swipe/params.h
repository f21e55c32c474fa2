// Constants of the swipe control, in one table.
#pragma once

#include <cstdint>

namespace swipe {

inline constexpr int kLineWidth = 240;        // bytes of a raw line
inline constexpr int kRateBytes = 26;         // bytes of a rate record
inline constexpr int kBins = 25;              // rate bins 0 to 24
inline constexpr int kMaxRawLines = 2000;     // raw lines taken into a reconstruction
inline constexpr int kMaxOutLines = 400;      // reconstruction output lines
inline constexpr int kPredictStopLines = 384; // the prediction stops at this many output lines
inline constexpr int kMaxCheckLines = 800;    // lines of the swipe check pictures

// Output lines per rate bin, by the SENSOR setting (0: first table, else second).
inline constexpr int kFrameDistance[2][kBins] = {
    {13, 14, 14, 14, 14, 15, 15, 15, 15, 15, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 19},
    {13, 14, 14, 10, 10, 11, 11, 11, 11, 11, 11, 11, 12, 12, 12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13}};

// Rate-line stages.
inline constexpr int kWhiteRiseLimit = 40;    // claer_white: a rise above this is cut
inline constexpr int kWhiteNeighbourLimit = 20;
inline constexpr int kFirstLinesSearch = 30;  // lines whose drop search starts at bin 8
inline constexpr int kFirstSearchBin = 8;
inline constexpr int kMedianHalf = 3;
inline constexpr int kMedianPasses = 4;
inline constexpr int kAverageCountLimit = 40;

// Capture.
inline constexpr int kMinRawLines = 100;      // fewer raw lines: no image
inline constexpr int kMinOutLines = 40;       // at most this many output lines: no image
inline constexpr int kShowOutLines = 100;     // the image is written above this many output lines
inline constexpr int kShortOutLines = 280;
inline constexpr uint32_t kMinCaptureTimeoutMs = 1000;
inline constexpr uint32_t kMinQueryTimeoutMs = 300;
inline constexpr uint32_t kLongTimeoutMs = 10000;
inline constexpr uint32_t kRawStepTimeoutMs = 5000;
inline constexpr int kReopenAttempts = 11;
inline constexpr int kLongRestReports = 20;
inline constexpr uint32_t kFirstFingerExtendMs = 1000;
inline constexpr uint32_t kFingerExtendMs = 100;
inline constexpr uint32_t kQueryExtendMs = 100;

// SwipeStatus bits.
inline constexpr uint32_t kStatusPause = 0x0001;
inline constexpr uint32_t kStatusFewRaw = 0x0002;
inline constexpr uint32_t kStatusShort = 0x0004;
inline constexpr uint32_t kStatusTooFast = 0x0010;
inline constexpr uint32_t kStatusNoHighBins = 0x0020;
inline constexpr uint32_t kStatusNoTopBins = 0x2000;

// Call lock.
inline constexpr int kLockAttempts = 1201;
inline constexpr int kMutexCreateRetries = 20;
inline constexpr uint32_t kBusyWaitStepMs = 50;
inline constexpr uint32_t kBusyWaitLimitMs = 30000;  // a wait beyond the holder's own time-out
inline constexpr uint32_t kMutexWaitLimitMs = 30000;

}  // namespace swipe
