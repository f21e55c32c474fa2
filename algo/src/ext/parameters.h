// Constants of the current extractor, in one table.
#pragma once

#include <cstdint>

namespace ridge::ext {

// Working geometry: rows 6..293 of the 256 x 300 sensor image.
inline constexpr int kSensorWidth = 256;
inline constexpr int kSensorHeight = 300;
inline constexpr int kCropTop = 6;
inline constexpr int kW = 256;
inline constexpr int kH = 288;
inline constexpr int kPixels = kW * kH;
inline constexpr int kBlock = 8;
inline constexpr int kBW = kW / kBlock;  // 32 block columns
inline constexpr int kBH = kH / kBlock;  // 36 block rows
inline constexpr int kBlocks = kBW * kBH;

// Block map values.
inline constexpr uint8_t kForeground = 30;
inline constexpr uint8_t kBackground = 255;
inline constexpr uint8_t kHole = 128;

// Orientation estimate.
inline constexpr int kOrientTile = 16;
inline constexpr int kOrientTileMeanCap = 250;
inline constexpr int kDirectionSmoothingPasses = 3;
// Blocks around the grid centre that are smoothed over 3 x 3 only.
inline constexpr int kCentreRowFirst = 13, kCentreRowLast = 23;
inline constexpr int kCentreColFirst = 13, kCentreColLast = 19;

// Candidates.
inline constexpr int kMaxCandidates = 1000;
inline constexpr int kMinMinutiae = 4;
inline constexpr int kMaxMinutiae = 60;
inline constexpr int kSpurSteps = 8;

// Skeleton repair.
inline constexpr int kFollowCandidateSteps = 16;
inline constexpr int kFollowDirectionSteps = 12;
inline constexpr int kErasePathSteps = 16;
inline constexpr int kJoinWindowLow = -12, kJoinWindowHigh = 11;
inline constexpr int kJoinMaxPartners = 4;
inline constexpr double kJoinMinSpan = 60, kJoinMaxSpan = 300, kJoinContinuation = 60;
inline constexpr double kBridgeClosePair = 40, kBridgeStraight = 160;
inline constexpr int kCrowdDistance = 8;
inline constexpr int kGapWindowLow = -8, kGapWindowHigh = 7;
inline constexpr double kGapConeLow = -5, kGapConeHigh = 5;
inline constexpr double kRadToDeg = 57.29583;

// Direction, selection and quality.
inline constexpr int kTraceSteps = 8;
inline constexpr double kDegreesToSteps = 0.7111111111111111;
inline constexpr int kBorder = 5;
inline constexpr int kCentreX = 128, kCentreY = 144;
inline constexpr int kQualityRadiusSquared = 256;
inline constexpr uint8_t kLoneQuality = 255;

// Extraction results of xtrtk10.
inline constexpr int kErrBadInput = -2;
inline constexpr int kErrMemory = -1;
inline constexpr int kErrExtraction = -4;

}  // namespace ridge::ext
