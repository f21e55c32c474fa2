/*
 * Keeps the process-wide parameter block and the rules for changing it. algParams() loads the
 * defaults once, on first use, unless some parameter was already set. algSetParam copies one value
 * by id through Address, or takes ownership of an output text copy or file. matchSetThresholds
 * applies a security-level row and converts the matcher tolerances into fixed-point units. Two
 * marks let a configuration line's maxTranslation and angTol survive later level changes, and
 * algResetState returns all of this state to its initial values.
 */
#include "params.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace capan {
namespace {

// Zero until the defaults load or values are written.
AlgParams gParams;
// Set once the block holds values; the first use may come from several threads
// at once, so the defaults are loaded under a lock and published with the flag.
std::atomic<bool> gSet{false};
std::mutex gDefaultsLock;
// Set by algMarkSetByLine; they stop matchSetThresholds from replacing maxTranslation and angTol.
bool gTranslationByLine = false;
bool gAngTolByLine = false;

}  // namespace

const int32_t kDefaultCentres[32] = {135, 40,  75,  55,  195, 55,  135, 90,  155, 130, 205,
                                         120, 65,  120, 115, 130, 165, 185, 210, 185, 60,  185,
                                         105, 185, 155, 235, 205, 235, 65,  235, 115, 235};

namespace {

// One row of the security-level table.
struct LevelRow {
  int32_t maxTranslation;
  float angTol, neighMatchPercent, fscoreOffset, matchRecScore;
  int32_t unconditionalPassMinu;
  float extremePassCorr, extremePassDistCorr, avgFscorePass, avgFscoreFail;
  int32_t failMinu;
  float angAgreement;
};

// Row level-1 is used by matchSetThresholds; the columns follow LevelRow's field order.
constexpr LevelRow kLevels[5] = {
    {245, 3.1415f, 0.41f, 0.025f, 0.2f, 18, 0.84f, 0.84f, 0.39f, 0.3875f, 3, 0.55f},
    {225, 1.571f, 0.41f, 0.0125f, 0.2f, 18, 0.84f, 0.84f, 0.39f, 0.3875f, 3, 0.45f},
    {200, 0.8f, 0.41f, 0.0f, 0.26f, 20, 0.84f, 0.84f, 0.37f, 0.365f, 4, 0.28f},
    {175, 0.7f, 0.41f, -0.01f, 0.26f, 20, 0.86f, 0.87f, 0.37f, 0.365f, 4, 0.24f},
    {175, 0.7f, 0.47f, -0.025f, 0.32f, 22, 0.86f, 0.87f, 0.325f, 0.355f, 4, 0.14f},
};

void LoadDefaults(AlgParams& p) {
  // The stored text and file go back to none; the derived values stay.
  std::free(p.javaOutput);
  if (p.resultOutput) std::fclose(p.resultOutput);
  int32_t derived[6];
  std::memcpy(derived, p.derived, sizeof derived);
  // Value-initialising zeroes every field, including the pointers just freed or closed, before the
  // defaults are written.
  p = AlgParams{};
  std::memcpy(p.derived, derived, sizeof derived);

  p.scaleX = 0.85f;
  p.scaleY = 0.85f;
  std::memcpy(p.centres, kDefaultCentres, sizeof p.centres);
  p.refWidth = 300;
  p.background = 128;
  p.refHeight = 300;
  p.sensorType = 0;
  p.kylen = 3;
  p.kywing = 1;
  p.samplelen = 1;
  p.region = 32;
  p.blur = 5;
  p.varblur = 10;
  p.lightblur = -1;
  p.darkblur = 108;
  p.p15 = -1.0f;
  p.p16 = -1.0f;
  p.fragThresh = 9;
  p.ridgeWidths[0] = 3;
  p.ridgeWidths[1] = 5;
  p.ridgeWidths[2] = 1;
  p.ridgeWidths[3] = 3;
  p.boundAdjust = 4.0;
  p.contourLength = 1;
  p.bgNoiseThresh = 30;
  p.p30 = 4;
  p.spreadMin = 15;
  p.spreadCount = 2;
  p.flatLimit = 90;
  p.smoothMin = 6;
  p.resolveMin = 4;
  p.fillMin = 5;
  const int32_t p37[8] = {830, 969, 914, 984, 841, 975, 914, 969};
  std::memcpy(p.p37, p37, sizeof p37);
  p.p38 = 17;
  p.p39 = 34;
  p.p40 = 45;
  p.ridgeA = 3;
  p.ridgeB = 5;
  p.aheadDist = 4;
  p.pairRadius = 2;
  p.nearRadius = 1;
  p.p46 = 7;
  p.p47 = 8;
  p.maxTranslation = 200;
  p.maxNeigh = 15;
  p.maxRadius = 145;
  p.neighMatchPercent = 0.41f;
  p.angTol = 0.8f;
  p.neighAngTol = 0.24f;
  p.relAngTol = 0.32f;
  p.diffAngTol = 0.24f;
  p.distTol = 0.24f;
  p.curvTolSame = 23.3f;
  p.curvTolDiff = 25.6f;
  p.fscorePass = 0.65f;
  p.matchRecScore = 0.26f;
  p.matchRecScore2 = 0.16f;
  p.matchFloatScore = 0.41f;
  p.angAgreement = 0.28f;
  p.maxFailedNeighRatio = 0.24f;
  p.passMatches = 13;
  p.passMinu = 3;
  p.passNeighs = 18;
  p.passCorr = 0.88f;
  p.passDistCorr = 0.85f;
  p.failMatches = 3;
  p.failMinu = 4;
  p.failNeighs = 13;
  p.failCorr = 0.8f;
  p.failDistCorr = 0.787f;
  p.extremePassCorr = 0.84f;
  p.extremePassDistCorr = 0.84f;
  p.unconditionalPassMinu = 20;
  p.maximumScore = 20;
  p.totalFraction = 3.9f;
  p.avgFscorePass = 0.37f;
  p.avgFscoreFail = 0.365f;
  p.maxSigAngle = 0.225f;
  p.fscoreOffset = 0.0f;
  p.outputStyle = 0;
  p.p86 = 260;
  p.p87 = 0;
  // The level-dependent defaults above equal row 3 of kLevels, but the tolerances stay unconverted
  // until matchSetThresholds runs.
  p.securityLevel = 3;
  p.p89 = 1;
  p.p91[0] = 0;
  p.p91[1] = 0;
  p.p91[2] = 192;
  p.p91[3] = 270;
}

// Returns the field for an id and its byte count. The count is 4 by default, the whole array for
// array fields, 8 for boundAdjust and 2 for the two flags. Ids without a case, including 84 and 90
// which algSetParam handles first, give nullptr and size 0.
void* Address(AlgParams& p, int32_t id, size_t& size) {
  size = 4;
  switch (id) {
    case kIdScaleY: return &p.scaleY;
    case kIdScaleX: return &p.scaleX;
    case kIdCentres: size = sizeof p.centres; return p.centres;
    case kIdRefWidth: return &p.refWidth;
    case kIdRefHeight: return &p.refHeight;
    case kIdBackground: return &p.background;
    case kIdSensorType: return &p.sensorType;
    case kIdKylen: return &p.kylen;
    case kIdKywing: return &p.kywing;
    case kIdSamplelen: return &p.samplelen;
    case kIdRegion: return &p.region;
    case kIdBlur: return &p.blur;
    case kIdVarblur: return &p.varblur;
    case kIdLightblur: return &p.lightblur;
    case kIdDarkblur: return &p.darkblur;
    case kIdP15: return &p.p15;
    case kIdP16: return &p.p16;
    case kIdOffset1: return &p.offsets[0];
    case kIdOffset2: return &p.offsets[1];
    case kIdFragThresh: return &p.fragThresh;
    case kIdRidgeWidths: size = sizeof p.ridgeWidths; return p.ridgeWidths;
    case kIdBoundAdjust: size = 8; return &p.boundAdjust;
    case kIdContourLength: return &p.contourLength;
    case kIdBoundFlag: size = 2; return &p.boundFlag;
    case kIdDirnFlag: size = 2; return &p.dirnFlag;
    case kIdBorderTop: return &p.borderTop;
    case kIdBgNoiseThresh: return &p.bgNoiseThresh;
    case kIdBorderBottom: return &p.borderBottom;
    case kIdBorderLeft: return &p.borderLeft;
    case kIdBorderRight: return &p.borderRight;
    case 30: return &p.p30;
    case 31: return &p.spreadMin;
    case 32: return &p.spreadCount;
    case 33: return &p.flatLimit;
    case 34: return &p.smoothMin;
    case 35: return &p.resolveMin;
    case 36: return &p.fillMin;
    case 37: size = sizeof p.p37; return p.p37;
    case 38: return &p.p38;
    case 39: return &p.p39;
    case 40: return &p.p40;
    case 41: return &p.ridgeA;
    case 42: return &p.ridgeB;
    case 43: return &p.aheadDist;
    case 44: return &p.pairRadius;
    case 45: return &p.nearRadius;
    case 46: return &p.p46;
    case 47: return &p.p47;
    case kIdMaxTranslation: return &p.maxTranslation;
    case kIdMaxNeigh: return &p.maxNeigh;
    case kIdMaxRadius: return &p.maxRadius;
    case kIdNeighMatchPercent: return &p.neighMatchPercent;
    case kIdAngTol: return &p.angTol;
    case kIdNeighAngTol: return &p.neighAngTol;
    case kIdRelAngTol: return &p.relAngTol;
    case kIdDiffAngTol: return &p.diffAngTol;
    case kIdDistTol: return &p.distTol;
    case kIdCurvTolSame: return &p.curvTolSame;
    case kIdCurvTolDiff: return &p.curvTolDiff;
    case kIdFscorePass: return &p.fscorePass;
    case kIdMatchRecScore: return &p.matchRecScore;
    case kIdMatchRecScore2: return &p.matchRecScore2;
    case kIdMatchFloatScore: return &p.matchFloatScore;
    case kIdAngAgreement: return &p.angAgreement;
    case kIdMaxFailedNeighRatio: return &p.maxFailedNeighRatio;
    case kIdPassMatches: return &p.passMatches;
    case kIdPassMinu: return &p.passMinu;
    case kIdPassNeighs: return &p.passNeighs;
    case kIdPassCorr: return &p.passCorr;
    case kIdPassDistCorr: return &p.passDistCorr;
    case kIdFailMatches: return &p.failMatches;
    case kIdFailMinu: return &p.failMinu;
    case kIdFailNeighs: return &p.failNeighs;
    case kIdFailCorr: return &p.failCorr;
    case kIdFailDistCorr: return &p.failDistCorr;
    case kIdExtremePassCorr: return &p.extremePassCorr;
    case kIdExtremePassDistCorr: return &p.extremePassDistCorr;
    case kIdUnconditionalPassMinu: return &p.unconditionalPassMinu;
    case kIdMaximumScore: return &p.maximumScore;
    case kIdTotalFraction: return &p.totalFraction;
    case kIdAvgFscorePass: return &p.avgFscorePass;
    case kIdAvgFscoreFail: return &p.avgFscoreFail;
    case kIdMaxSigAngle: return &p.maxSigAngle;
    case kIdFscoreOffset: return &p.fscoreOffset;
    case kIdOutputStyle: return &p.outputStyle;
    case kIdP86: return &p.p86;
    case kIdP87: return &p.p87;
    case kIdSecurityLevel: return &p.securityLevel;
    case kIdP89: return &p.p89;
    case kIdP91: size = sizeof p.p91; return p.p91;
    default: size = 0; return nullptr;
  }
}

}  // namespace

bool algParamsSet() { return gSet; }

AlgParams* algParams() {
  // Double-checked load: the acquire load pairs with the release store in algSetDefaults. The
  // second check under the lock stops a thread that waited from loading the defaults again.
  if (!gSet.load(std::memory_order_acquire)) {
    std::lock_guard lock(gDefaultsLock);
    if (!gSet.load(std::memory_order_relaxed)) algSetDefaults();
  }
  return &gParams;
}

// Reloading also frees the stored text and closes the stored file.
void algSetDefaults() {
  LoadDefaults(gParams);
  gSet.store(true, std::memory_order_release);
}

int algSetParam(int32_t id, const void* value) {
  // Set before any check, so even a null value or an unknown id stops algParams() from loading
  // defaults. Fields never set then stay zero unless algSetDefaults is called.
  gSet = true;
  if (!value) return 0;
  if (id == kIdJavaOutput) {
    // The block owns its own copy; if allocation fails, the previous text stays.
    char* copy = strdup(static_cast<const char*>(value));
    if (!copy) return 0;
    std::free(gParams.javaOutput);
    gParams.javaOutput = copy;
    return 0;
  }
  if (id == kIdResultOutput) {
    // The file is taken over, not copied. A different earlier file is closed here, and
    // LoadDefaults closes this one later.
    FILE* file = const_cast<FILE*>(static_cast<const FILE*>(value));
    if (gParams.resultOutput && gParams.resultOutput != file) std::fclose(gParams.resultOutput);
    gParams.resultOutput = file;
    return 0;
  }
  size_t size = 0;
  // value must point to at least the number of bytes Address reports.
  if (void* target = Address(gParams, id, size)) std::memcpy(target, value, size);
  return 0;
}

void algMarkSetByLine(int32_t id) {
  // Only ids 48 and 52 are marked; other ids are ignored.
  if (id == kIdMaxTranslation) gTranslationByLine = true;
  if (id == kIdAngTol) gAngTolByLine = true;
}

void matchSetThresholds(int32_t level) {
  // Levels outside 1..5 leave every value unchanged.
  if (level < 1 || level > 5) return;
  AlgParams& p = *algParams();
  const LevelRow& row = kLevels[level - 1];
  p.securityLevel = level;
  if (!gTranslationByLine) p.maxTranslation = row.maxTranslation;
  if (!gAngTolByLine) p.angTol = row.angTol;
  p.neighMatchPercent = row.neighMatchPercent;
  p.fscoreOffset = row.fscoreOffset;
  p.matchRecScore = row.matchRecScore;
  p.unconditionalPassMinu = row.unconditionalPassMinu;
  p.extremePassCorr = row.extremePassCorr;
  p.extremePassDistCorr = row.extremePassDistCorr;
  p.avgFscorePass = row.avgFscorePass;
  p.avgFscoreFail = row.avgFscoreFail;
  p.failMinu = row.failMinu;
  p.angAgreement = row.angAgreement;
  // These fixed tolerances are reset on each call, so the conversion below never compounds when
  // levels are set repeatedly.
  p.maxSigAngle = 0.225f;
  p.passCorr = 0.88f;
  p.passDistCorr = 0.85f;
  p.failCorr = 0.8f;
  p.failDistCorr = 0.787f;
  p.neighAngTol = 0.24f;
  p.relAngTol = 0.32f;
  p.diffAngTol = 0.24f;
  p.distTol = 0.24f;
  p.fscorePass = 0.65f;

  // Tolerances to angle units (2 pi / 512), weights in 1/65536.
  const float u = 81.48733f;
  // Kept in a local because relAngTol is overwritten with its rounded units below.
  const float rel = p.relAngTol * u;
  p.diffAngTol = p.diffAngTol * u;
  p.neighAngTol = p.neighAngTol * u;
  // Scaled to 1024 per unit; fscorePass below is scaled by 262144, which is 2^18.
  p.distTol = p.distTol * 1024.0f;
  p.fscorePass = static_cast<float>(static_cast<double>(p.fscorePass) * 262144.0 + 0.5);
  // derived[0..2] use the unrounded unit tolerances. relAngTol 0.32 gives rel of about 26.08, and
  // 39321.6 / 26.08 + 0.5 truncates to 1508. diffAngTol 0.24 gives about 19.56 and so 2011.
  p.derived[0] = static_cast<int32_t>(39321.6 / rel + 0.5);
  p.derived[1] = static_cast<int32_t>(39321.6 / p.diffAngTol + 0.5);
  p.derived[2] = static_cast<int32_t>(39321.6 / p.neighAngTol + 0.5);
  p.derived[3] = 3277;
  p.derived[4] = 0;  // zero over curvTolDiff; nothing reads it
  p.derived[5] = 512;
  // The two factors multiply to about 1, so this rounds a unit tolerance to the nearest integer,
  // e.g. 26.08 becomes 26.
  auto units = [](double v) { return static_cast<float>(static_cast<int32_t>(v * 0.0122718466 * 81.48733088353625 + 0.5)); };
  p.relAngTol = units(rel);
  p.diffAngTol = units(p.diffAngTol);
  p.neighAngTol = units(p.neighAngTol);
}

void algResetState() {
  // LoadDefaults keeps derived, so it is cleared separately; with gSet false, the next algParams()
  // call loads the defaults again.
  LoadDefaults(gParams);
  std::memset(gParams.derived, 0, sizeof gParams.derived);
  gSet = false;
  gTranslationByLine = false;
  gAngTolByLine = false;
}

}  // namespace capan
