// EngineContext: every number the engine's extraction, matcher and merge read,
// with the per-context matcher state. Built from the defaults, a per-scanner
// correction chosen by the profile id and a parameter set of the profile table.
#pragma once

#include <cstdint>

namespace clientengine {
struct MatcherState;
}

// Whole cache lines of their own: threads comparing at once read the
// context throughout and must never find another's writes beside it.
struct alignas(64) EngineContext {
  // Image preparation.
  int crop = 0;
  uint8_t cropDarkness = 30;
  int backgroundFill = 0;
  uint8_t fillWhiteLevel = 230;
  int fillRowWindow = 5;
  int fillPercentile = 30;
  int fillSmoothingRows = 2;
  // Enhancement, orientation and segmentation.
  int noiseFilter = 0;
  int extraInputSmoothing = 0;
  int localMeanRadius = 4;
  int deviationRadius = 128;
  int extraNormalisedSmoothing = 0;
  int alternativePath = 0;
  int pixelOrientationRadius = 12;
  uint8_t gradientEnergyLimit = 70;
  int segmentationRadius = 16;
  uint8_t coherenceLimit = 60;
  int singularGuardRadius = 16;
  uint8_t altBlockEnergyLimit = 17;
  uint8_t altBlockCleaningLimit = 207;
  uint8_t altPixelOrientationLimit = 19;
  uint8_t altSegmentationLimit = 196;
  int singularSearchRadius = 2;
  int singularRayLength = 40;
  // Ridge smoothing and binarisation.
  int adaptiveBinarisation = 1;
  int densityRadius = 16;
  int densitySmoothingRadius = 16;
  int smallBinarisationRadius = 3;
  int mediumBinarisationRadius = 5;
  int largeBinarisationRadius = 7;
  uint8_t smallRadiusDensityLimit = 130;
  uint8_t mediumRadiusDensityLimit = 115;
  int altIterativeSmoothing = 0;
  int iterativeSmoothingRadius = 12;
  int iterativeSmoothingPasses = 2;
  int adaptiveSmoothingEstimator = 1;
  int adaptiveSmoothingRadius = 12;
  uint8_t gradientUpperBound = 240;
  uint8_t gradientLowerBound = 200;
  uint8_t fourDirectionUpperBound = 30;
  uint8_t fourDirectionLowerBound = 20;
  int baseSmoothingPasses = 0;
  int extraSmoothingPasses = 4;
  // Skeleton and minutiae.
  int thinningIterations = 6;
  int gapTraceLength = 10;
  int gapMinimumTrace = 4;
  int gapSearchRadius = 15;
  uint8_t gapAngleLimit = 110;
  int junctionTraceLength = 30;
  uint8_t junctionShapeLimits[5] = {110, 93, 70, 50, 30};
  int shortBranchLength = 10;
  int crossLinkLength = 15;
  int veryShortLink = 5;
  int keptStubLength = 3;
  uint8_t linkAngleLimit = 40;
  int endingTraceLength = 20;
  int endingMinimumTrace = 20;
  int bifurcationMinimumBranch = 10;
  int minutiaDeviationRadius = 10;
  int crowdingRadius = 15;
  int crowdingLimit = 5;
  int closePairDistance = 3;
  int closeBifurcationDistance = 6;
  uint8_t oppositeDirectionLimit = 19;
  int borderMargin = 10;
  // Extraction results.
  uint8_t minimumQuality = 100;
  uint8_t altMaximumQuality = 120;
  int keepOrientationGrid = 0;
  int keepSingularPoints = 0;
  int orientationDeviation = 1;
  int ridgeMap = 1;
  int rawQuality = 0;
  int writeBackMode = 1;
  int maximumWorkingSide = 2048;
  int minimumWorkingSide = 16;
  // Matching.
  int maximumPairLength = 60;
  int firstPairCap = 150;
  int secondPairCap = 300;
  int minimumPairLength = 20;
  int fixedGeometry = 0;
  int lengthTolerance = 12;
  int angleTolerance = 8;
  int sameKindBonus = 1700;
  int deviationTolerance = 30;
  int ridgeMapOffset = 20;
  int ridgeMapSpan = 60;
  int pairCountNorm = 50;
  int scoreScales[8] = {};
  int finalScales[4] = {};
  int useKinds = 1;
  int useDeviation = 1;
  int useRidgeMap = 1;
  int useGrids = 0;
  int useHeaders = 0;
  int featureDependentScaling = 1;
  int pairSelectionMode = 2;
  int secondPassMode = 0;
  int secondPassLowerScore = 20;
  int secondPassUpperScore = 500;
  int scaleSearch = 0;
  int returnRawScore = 0;
  int parameterSetSelector = 256;
  int verifyRotationRange = 120;
  int verifyThreshold = 48;
  int mergeRotationRange = 120;
  int mergeMinimumScore = 60;
  int profileId = 0;
  clientengine::MatcherState* matcher = nullptr;
};

namespace clientengine {

struct ScannerProfile {
  int id;
  const char* name;
  int set1[13];
  int set2[13];
};

// The 21 scanner profiles in table order.
const ScannerProfile* ScannerProfiles(int* count);

// Fills a context for `profileId` with parameter set `selector` (0: set 1,
// 256: set 2, other: no set); the matcher state is null.
void BuildContext(EngineContext& context, int profileId, int selector);
// Applies the context's parameter set again with `selector`.
void ApplyParameterSet(EngineContext& context, int selector);

}  // namespace clientengine
