// Every constant of the synthesiser, in pixels at 500 dpi unless stated
// (scaled with the resolution where they are used).
#pragma once

namespace fpsynth::params {

// Pattern shares (per thousand): arch, tented arch, left loop, right loop; the rest whorls.
constexpr int kArchShare = 40;
constexpr int kTentedShare = 60;
constexpr int kLeftLoopShare = 330;
constexpr int kRightLoopShare = 330;

// Finger shape, as shares of the image size.
constexpr double kHalfWidthMin = 0.36, kHalfWidthMax = 0.44;
constexpr double kHalfHeightMin = 0.36, kHalfHeightMax = 0.43;
constexpr double kBottomStretchMin = 1.0, kBottomStretchMax = 1.35;
constexpr double kTopPowerMin = 2.0, kTopPowerMax = 2.6;
constexpr double kBottomPowerMin = 2.6, kBottomPowerMax = 4.0;
constexpr double kCentreJitter = 10;

// Orientation field.
constexpr double kRollMax = 10;  // degrees either way
constexpr int kOrientationBins = 32;

// Ridge period: a mean drawn per finger, varied by a smooth field.
constexpr double kPeriodMeanMin = 8.6, kPeriodMeanMax = 9.4;
constexpr double kPeriodSwing = 0.6;
constexpr double kPeriodStep = 0.25;  // period bins of the filter bank
constexpr int kSmoothGrid = 40;       // cell of the smooth random fields

// Gabor growth.
constexpr int kCoarsePasses = 12;  // at half size
constexpr int kFinePasses = 3;
constexpr int kAlongHalfLength = 4;   // taps either side along the ridge
constexpr double kAlongSigma = 2.5;
constexpr double kAcrossSigma = 0.4;  // of the period
constexpr double kAcrossReach = 0.9;  // of the period, either side
constexpr double kGrowthGain = 2.2;

// Truth: skeleton artefacts shorter than these (shares of the period) are dropped.
constexpr double kSpurLength = 0.6;
constexpr double kDotLength = 0.9;
constexpr double kJunctionMerge = 3;   // pixels: bifurcations this close are one
constexpr double kTraceLength = 1.0;   // of the period, to measure a direction
constexpr double kBorderMargin = 1.0;  // of the period, inside the finger

// Rounding of the ridge profile kept with the finger (box radius, share of the period).
constexpr double kSoftening = 0.2;

// Impressions.
constexpr int kDistortionBumps = 4;
constexpr double kDistortionSigma = 0.3;  // of the smaller image side
constexpr int kInverseIterations = 8;
constexpr double kValleyGrey = 235;      // valley level in full contact
constexpr double kRidgeSharpness = 2.5;  // ridge field to grey ramp
constexpr double kMoistureBias = 0.45;   // threshold shift at moisture +-1
constexpr double kDryBreakage = 0.5;     // patchy loss of ridge at moisture -1
constexpr double kContactEdge = 3;       // soft edge of the contact area, pixels

}  // namespace fpsynth::params
