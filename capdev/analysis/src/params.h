// The analysis library's one parameter block and the security levels of its
// matcher. Every tuning value of quality, extraction and matching lives here.
#pragma once

#include <cstdint>
#include <cstdio>

namespace capan {

struct AlgParams {
  // Quality module (ids 0..19).
  float scaleX;            // id 1: columns / reference width, rewritten per evaluation
  float scaleY;            // id 0: rows / reference height, rewritten per evaluation
  int32_t centres[32];     // id 2: 16 sample centres (x, y) in the reference frame
  int32_t refWidth;        // id 3
  int32_t background;      // id 5: rewritten per evaluation
  int32_t refHeight;       // id 4
  int32_t sensorType;      // id 6
  int32_t kylen;           // id 7
  int32_t kywing;          // id 8
  int32_t samplelen;       // id 9
  int32_t region;          // id 10
  int32_t blur;            // id 11
  int32_t varblur;         // id 12
  int32_t lightblur;       // id 13: light limit, rewritten per evaluation
  int32_t darkblur;        // id 14: dark limit, rewritten per evaluation
  float p15;               // id 15
  float p16;               // id 16
  int32_t offsets[2];      // ids 17, 18
  int32_t fragThresh;      // id 19
  // Extraction (ids 20..47).
  int32_t ridgeWidths[4];  // id 20: upMin, upMax, downMin, downMax
  double boundAdjust;      // id 21
  int32_t contourLength;   // id 22
  int16_t boundFlag;       // id 23
  int16_t dirnFlag;        // id 24
  int32_t borderTop;       // id 25
  int32_t borderBottom;    // id 27
  int32_t borderLeft;      // id 28
  int32_t borderRight;     // id 29
  int32_t bgNoiseThresh;   // id 26
  int32_t p30;
  int32_t spreadMin;       // id 31: grey spread below which a block is background
  int32_t spreadCount;     // id 32: pixels cut from each end of the histogram
  int32_t flatLimit;       // id 33: variation ratio above which a block has no clear direction
  int32_t smoothMin;       // id 34
  int32_t resolveMin;      // id 35
  int32_t fillMin;         // id 36
  int32_t p37[8];
  int32_t p38, p39, p40;
  int32_t ridgeA;          // id 41
  int32_t ridgeB;          // id 42
  int32_t aheadDist;       // id 43
  int32_t pairRadius;      // id 44
  int32_t nearRadius;      // id 45
  int32_t p46, p47;
  // Matcher (ids 48..91).
  int32_t maxTranslation;  // 48
  int32_t maxNeigh;        // 49
  int32_t maxRadius;       // 50
  float neighMatchPercent; // 51
  float angTol;            // 52
  float neighAngTol;       // 53
  float relAngTol;         // 54
  float diffAngTol;        // 55
  float distTol;           // 56
  float curvTolSame;       // 57
  float curvTolDiff;       // 58
  float fscorePass;        // 59
  float matchRecScore;     // 60
  float matchRecScore2;    // 61
  float matchFloatScore;   // 62
  float angAgreement;      // 63
  float maxFailedNeighRatio;  // 64
  int32_t passMatches;     // 65
  int32_t passMinu;        // 66
  int32_t passNeighs;      // 67
  float passCorr;          // 68
  float passDistCorr;      // 69
  int32_t failMatches;     // 70
  int32_t failMinu;        // 71
  int32_t failNeighs;      // 72
  float failCorr;          // 73
  float failDistCorr;      // 74
  float extremePassCorr;   // 75
  float extremePassDistCorr;  // 76
  int32_t unconditionalPassMinu;  // 77
  int32_t maximumScore;    // 78
  float totalFraction;     // 79
  float avgFscorePass;     // 80
  float avgFscoreFail;     // 81
  float maxSigAngle;       // 82
  float fscoreOffset;      // 83
  char* javaOutput;        // 84: private copy
  int32_t outputStyle;     // 85: 0 none, 1 vanilla, 2 trw, 3 trwplus
  int32_t p86;             // 86: always 260
  int32_t p87;
  int32_t securityLevel;   // 88
  int32_t p89;
  FILE* resultOutput;      // 90
  int32_t derived[6];      // Kr, Kd, Kn, type weight, (unused), distance weight
  uint16_t p91[4];
};

// Parameter ids that have a name in the code.
enum ParamId : int32_t {
  kIdScaleY = 0, kIdScaleX = 1, kIdCentres = 2, kIdRefWidth = 3, kIdRefHeight = 4, kIdBackground = 5,
  kIdSensorType = 6, kIdKylen, kIdKywing, kIdSamplelen, kIdRegion, kIdBlur, kIdVarblur, kIdLightblur,
  kIdDarkblur, kIdP15, kIdP16, kIdOffset1, kIdOffset2, kIdFragThresh,
  kIdRidgeWidths = 20, kIdBoundAdjust, kIdContourLength, kIdBoundFlag, kIdDirnFlag, kIdBorderTop,
  kIdBgNoiseThresh, kIdBorderBottom, kIdBorderLeft, kIdBorderRight,
  kIdMaxTranslation = 48, kIdMaxNeigh, kIdMaxRadius, kIdNeighMatchPercent, kIdAngTol, kIdNeighAngTol,
  kIdRelAngTol, kIdDiffAngTol, kIdDistTol, kIdCurvTolSame, kIdCurvTolDiff, kIdFscorePass,
  kIdMatchRecScore, kIdMatchRecScore2, kIdMatchFloatScore, kIdAngAgreement, kIdMaxFailedNeighRatio,
  kIdPassMatches, kIdPassMinu, kIdPassNeighs, kIdPassCorr, kIdPassDistCorr, kIdFailMatches, kIdFailMinu,
  kIdFailNeighs, kIdFailCorr, kIdFailDistCorr, kIdExtremePassCorr, kIdExtremePassDistCorr,
  kIdUnconditionalPassMinu, kIdMaximumScore, kIdTotalFraction, kIdAvgFscorePass, kIdAvgFscoreFail,
  kIdMaxSigAngle, kIdFscoreOffset, kIdJavaOutput, kIdOutputStyle, kIdP86, kIdP87, kIdSecurityLevel,
  kIdP89, kIdResultOutput, kIdP91
};

// Neighbour tables hold at most this many entries.
inline constexpr int kMaxNeighbours = 15;
// Largest value `unconditionalPassMinu` and `maximumScore` take from a configuration line.
inline constexpr int kMaxScoreSetting = 75;

// The 16 default quality sample centres (x, y) in the 300 x 300 reference frame.
extern const int32_t kDefaultCentres[32];

// The block, with the defaults loaded on first use.
AlgParams* algParams();
// Copies one parameter by id from `value` (its size follows the parameter's type;
// id 84 takes a `const char*` text, id 90 a `FILE*`). Unknown ids set only the flag.
int algSetParam(int32_t id, const void* value);
void algSetDefaults();
// Levels 1..5: that level's thresholds, then the fixed-point values the matcher uses.
void matchSetThresholds(int32_t level);

// True once any parameter was set (defaults then never load again).
bool algParamsSet();
// Marks of the two parameters that a configuration line protects from security levels.
void algMarkSetByLine(int32_t id);

}  // namespace capan

namespace capan {
// Back to the state at load: nothing set, no marks (used by tests).
void algResetState();
}  // namespace capan
