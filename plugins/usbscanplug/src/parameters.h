// Constants of the sensor's exposure control, finger analysis and capture loop.
#pragma once

#include <cstdint>

namespace usbscan {

// Start values at open.
inline constexpr int kStartLevel = 2;
inline constexpr int kStartExposure = 30;
inline constexpr int kStartGain = 13;
inline constexpr int kStartControl = 6;
inline constexpr int kCalibrationTarget = 250;
inline constexpr int kFrameTarget = 200;
inline constexpr int kChipIdForFingerSetup = 42;
inline constexpr int kControlBeforeRead = 5;
inline constexpr int kControlFingerDetect = 8;  // bit 3
inline constexpr int kThresholdReadsPerLevel = 64;

// Probe window of the calibration: rows 148 to 151, all columns.
inline constexpr int kProbeFirstRow = 148;
inline constexpr int kProbeLastRow = 151;
inline constexpr int kProbeBytes = 1024;
// Rows the frame rules measure and the rows the probe rule counts.
inline constexpr int kMeasureFirstRow = 150;
inline constexpr int kProbeRuleFirstRow = 146;

// Frame rules.
inline constexpr int kRuleStep = 6;          // r
inline constexpr int kTextureMin = 13;       // a frame is textured above this
inline constexpr int kTargetLow = 148;
inline constexpr int kTargetHigh = 238;
inline constexpr int kTargetCeiling = 220;
inline constexpr int kTargetReset = 200;
inline constexpr int kSettleFrames = 3;
inline constexpr int kExposureForRules = 75;  // above it a frame recalibrates
inline constexpr int kLevelForRules = 4;
// Probe rule: counts of bright (>= 240) bytes.
inline constexpr int kBrightGrey = 240;
inline constexpr int kBrightFew = 935;
inline constexpr int kBrightMost = 1016;
inline constexpr int kBrightAll = 1024;

// Moves: a move is direct below these means.
inline constexpr int kLevelDirectBelow = 54;
inline constexpr int kGainDirectBelow = 101;
inline constexpr int kExposureDirectBelow = 100;
inline constexpr int kCalibrationPasses = 4;
inline constexpr int kCalibrationProbes = 20;
inline constexpr int kCalibrationExposureMax = 110;

// New level by current level 1..4, direction 0 (brighter) and 1 (darker).
inline constexpr int kLevelSteps[2][4] = {{2, 3, 4, 4}, {2, 2, 2, 3}};
// New gain by current gain 11..15 (a higher gain reads darker).
inline constexpr int kGainSteps[2][5] = {{11, 11, 12, 13, 14}, {12, 13, 14, 15, 15}};

struct ControlRow {
  int level[4];     // thresholds by band
  int gain[4];
  int exposure[4];
  int exposureLow;  // exposure of grey 120 on the empty sensor
  int exposureHigh; // exposure of grey 240
};

// By level 1..4 and gain 11..15. Level 4 decides between a level move and a
// finer one with the level thresholds of level 3.
inline constexpr ControlRow kControlRows[4][5] = {
    {{{74, 54, 45, 34}, {40, 25, 16, 11}, {10, 6, 4, 2}, 22, 69},
     {{68, 48, 41, 33}, {17, 11, 8, 6}, {9, 5, 2, 1}, 28, 90},
     {{62, 52, 43, 36}, {13, 9, 4, 3}, {9, 4, 1, 1}, 29, 98},
     {{60, 54, 39, 34}, {8, 5, 4, 3}, {8, 3, 1, 1}, 35, 109},
     {{63, 51, 40, 38}, {8, 5, 4, 3}, {8, 3, 1, 1}, 35, 112}},
    {{{65, 51, 45, 21}, {38, 30, 23, 14}, {14, 10, 5, 2}, 12, 46},
     {{62, 47, 41, 28}, {19, 14, 9, 6}, {14, 9, 3, 2}, 15, 56},
     {{60, 45, 41, 27}, {16, 11, 9, 4}, {13, 8, 2, 1}, 15, 57},
     {{52, 42, 35, 23}, {8, 6, 5, 3}, {12, 7, 2, 1}, 19, 60},
     {{44, 38, 33, 22}, {8, 6, 5, 3}, {11, 6, 2, 1}, 18, 63}},
    {{{43, 34, 28, 13}, {36, 22, 21, 15}, {21, 13, 6, 3}, 9, 36},
     {{50, 32, 19, 16}, {17, 11, 8, 6}, {20, 11, 4, 2}, 11, 42},
     {{48, 30, 20, 17}, {13, 8, 6, 4}, {18, 8, 3, 1}, 10, 40},
     {{44, 31, 22, 20}, {11, 7, 5, 3}, {17, 6, 3, 1}, 12, 44},
     {{45, 28, 21, 17}, {11, 7, 5, 3}, {16, 5, 2, 1}, 13, 43}},
    {{{43, 34, 28, 13}, {34, 23, 21, 14}, {24, 16, 8, 4}, 8, 29},
     {{50, 32, 19, 16}, {18, 12, 9, 7}, {20, 14, 5, 3}, 9, 33},
     {{48, 30, 20, 17}, {15, 9, 6, 5}, {20, 12, 4, 2}, 9, 35},
     {{44, 31, 22, 20}, {5, 4, 4, 3}, {18, 7, 4, 2}, 10, 35},
     {{45, 28, 21, 17}, {5, 4, 4, 3}, {16, 7, 3, 2}, 11, 33}},
};

// Finger analysis.
inline constexpr int kActivityMin = 20;           // a finger needs more
inline constexpr double kEmptyBlocksMax = 80.0;   // and at most this share of empty blocks
inline constexpr int kActivityStep = 3;           // pixel distance of the differences
inline constexpr int kActivityMinCount = 350;     // nonzero differences needed for a mean
inline constexpr int kActivityTopMin = 14;        // the top third's mean must exceed it
inline constexpr int kLocalRadius = 8;            // 17 x 17 normalisation box
inline constexpr int kBlock = 8;
inline constexpr int kFlatBlockSum = 80 * 64;     // largest direction sum of a flat block
inline constexpr int kContrastKept = 207;
inline constexpr int kKeptNeighbours = 4;         // more than this many low-contrast blocks around

// Capture loop.
inline constexpr int kStatusFrame = 1;
inline constexpr int kStatusPlaced = 3;
inline constexpr int kStatusRemoved = 4;
inline constexpr uint32_t kStillFingerPauseMs = 50;
inline constexpr uint32_t kFailedFramePauseMs = 20;

}  // namespace usbscan
