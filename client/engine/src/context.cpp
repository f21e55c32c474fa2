/*
 * Holds the scanner profile table and builds an EngineContext from the defaults, a per-scanner
 * correction and one of a profile's two 13-number parameter sets. BuildContext resets the context
 * and applies the correction only for an id found in the table. ApplyParameterSet then copies the
 * chosen set into the pair length and the score scales and sets the pair caps. Last, the rotation
 * ranges, verify threshold and merge minimum score are set. ApplyParameterSet can also run alone
 * later to switch sets; it reads profileId and fixedGeometry, so it relies on BuildContext having
 * filled them.
 */
#include "context.h"

namespace clientengine {
namespace {

// In each set, entry 0 is the maximum pair length, entries 1 to 8 are the eight score scales and
// entries 9 to 12 are the four final scales, as ApplyParameterSet reads them.
const ScannerProfile kProfiles[] = {
    {0, "General", {120, 270, 326, 402, 487, 210, 253, 309, 369, 987, 1037, 1153, 1211},
     {60, 202, 236, 291, 342, 154, 179, 219, 254, 986, 1035, 1200, 1265}},
    {1, "General Old", {120, 694, 944, 1180, 1565, 634, 827, 1030, 1358, 995, 1083, 1184, 1292},
     {60, 531, 613, 788, 909, 466, 530, 681, 782, 991, 1047, 1230, 1301}},
    {100000, "FpVTE", {120, 746, 890, 1194, 1458, 663, 785, 1037, 1259, 998, 1036, 1206, 1265},
     {60, 527, 600, 789, 907, 454, 511, 680, 752, 993, 1043, 1287, 1359}},
    {200401, "FVC 2004 DB1", {120, 651, 830, 1095, 1410, 576, 719, 940, 1202, 1000, 1043, 1196, 1250},
     {60, 495, 593, 753, 924, 425, 507, 630, 777, 995, 1043, 1264, 1325}},
    {200402, "FVC 2004 DB2", {120, 531, 647, 863, 1078, 466, 566, 753, 913, 995, 1058, 1146, 1196},
     {60, 428, 498, 671, 806, 370, 426, 571, 679, 991, 1043, 1183, 1229}},
    {200403, "FVC 2004 DB3", {120, 775, 991, 1236, 1642, 679, 859, 1063, 1401, 995, 1058, 1215, 1287},
     {60, 528, 629, 772, 944, 454, 533, 669, 791, 991, 1048, 1333, 1401}},
    {200404, "FVC 2004 DB4", {120, 634, 827, 1106, 1497, 549, 692, 928, 1222, 995, 1058, 1222, 1287},
     {60, 432, 526, 719, 880, 364, 433, 595, 719, 1000, 1063, 1302, 1384}},
    {1300, "CrossMatch Verifier 300", {120, 264, 326, 405, 498, 204, 252, 306, 375, 987, 1048, 1146, 1209},
     {60, 203, 243, 299, 353, 154, 182, 220, 256, 982, 1043, 1189, 1272}},
    {100, "DigitalPersona U.are.U", {140, 221, 277, 324, 410, 173, 213, 248, 311, 987, 1063, 1111, 1196},
     {70, 168, 206, 246, 301, 129, 155, 186, 222, 987, 1058, 1140, 1222}},
    {900, "Atmel FingerChip", {150, 290, 342, 422, 506, 226, 268, 325, 387, 987, 1024, 987, 1024},
     {75, 223, 264, 316, 376, 172, 200, 240, 278, 987, 1024, 987, 1024}},
    {800, "Authentec AF-S2", {200, 250, 292, 375, 446, 198, 232, 299, 348, 987, 1014, 1111, 1134},
     {100, 187, 214, 288, 334, 145, 166, 224, 258, 991, 1014, 1117, 1140}},
    {810, "Authentec AES 4000", {200, 250, 292, 375, 446, 198, 232, 299, 348, 987, 1014, 1111, 1134},
     {100, 187, 214, 288, 334, 145, 166, 224, 258, 991, 1014, 1117, 1140}},
    {200, "BiometriKa FX2000", {140, 306, 370, 455, 543, 238, 282, 343, 404, 987, 1023, 1158, 1196},
     {70, 216, 245, 302, 349, 161, 185, 221, 252, 991, 1023, 1250, 1310}},
    {300, "Keytronic SecureDesktop", {120, 269, 312, 399, 456, 206, 244, 303, 345, 987, 1033, 1170, 1215},
     {60, 193, 217, 268, 303, 144, 164, 196, 224, 991, 1023, 1215, 1279}},
    {400, "Identix TouchView", {130, 245, 295, 370, 449, 188, 223, 276, 329, 982, 1019, 1164, 1209},
     {65, 186, 214, 263, 303, 138, 159, 188, 218, 982, 1014, 1202, 1250}},
    {500, "PreciseBiometrics 100CS", {150, 215, 262, 322, 385, 166, 201, 243, 288, 978, 1058, 1122, 1209},
     {75, 180, 209, 270, 311, 136, 157, 200, 228, 978, 1053, 1158, 1243}},
    {600, "Kestrin Morrel", {130, 282, 338, 404, 485, 226, 270, 323, 388, 991, 1043, 1170, 1229},
     {65, 207, 239, 288, 331, 160, 182, 222, 251, 982, 1038, 1229, 1317}},
    {700, "IdenticatorTechnology DF90", {160, 385, 458, 534, 640, 291, 343, 397, 469, 987, 1048, 1196, 1279},
     {80, 266, 313, 362, 424, 202, 230, 270, 304, 982, 1048, 1257, 1325}},
    {1000, "BMF BLP100", {120, 241, 307, 375, 465, 190, 240, 296, 357, 987, 1043, 1170, 1229},
     {60, 197, 233, 289, 342, 152, 179, 220, 262, 991, 1043, 1202, 1257}},
    {1100, "Secugen Hamster", {140, 283, 343, 448, 553, 222, 268, 347, 425, 987, 1028, 1152, 1215},
     {70, 203, 238, 305, 361, 157, 183, 234, 273, 982, 1023, 1209, 1272}},
    {1200, "Ethentica", {120, 270, 326, 402, 487, 210, 253, 309, 369, 987, 1037, 1153, 1211},
     {60, 202, 236, 291, 342, 154, 179, 219, 254, 986, 1035, 1200, 1265}},
};
constexpr int kProfileCount = sizeof kProfiles / sizeof kProfiles[0];
// The header promises 21 profiles, and ScannerProfiles reports this count, so the assertion keeps
// the table and the count in step.
static_assert(kProfileCount == 21);

// Linear search that returns the first match; the ids in the table are all distinct. It returns
// null for an unknown id.
const ScannerProfile* FindProfile(int id) {
  for (const auto& p : kProfiles)
    if (p.id == id) return &p;
  return nullptr;
}

// Setting fixedGeometry also stops ApplyParameterSet from replacing maximumPairLength with the
// set's entry 0.
void FixedGeometry(EngineContext& c, int lengthTolerance, int angleTolerance) {
  c.fixedGeometry = 1;
  c.lengthTolerance = lengthTolerance;
  c.angleTolerance = angleTolerance;
  c.maximumPairLength = 150;
  c.sameKindBonus = 1400;
}

void LargeRadii(EngineContext& c) {
  c.backgroundFill = 1;
  c.pixelOrientationRadius = 18;
  c.iterativeSmoothingRadius = 18;
  c.adaptiveSmoothingRadius = 20;
}

void Limits(EngineContext& c, int gradientEnergy, int coherence) {
  c.gradientEnergyLimit = uint8_t(gradientEnergy);
  c.coherenceLimit = uint8_t(coherence);
}

void Density(EngineContext& c, int small, int medium) {
  c.smallRadiusDensityLimit = uint8_t(small);
  c.mediumRadiusDensityLimit = uint8_t(medium);
}

// Per-scanner corrections of the defaults.
void ApplyCorrections(EngineContext& c, int id) {
  // Ids without a case, such as 0 and 1200, keep the defaults; 800 and 810 share one correction.
  switch (id) {
    case 100: Limits(c, 80, 70), LargeRadii(c); break;
    case 200: Limits(c, 50, 60); break;
    case 300: Limits(c, 50, 80), Density(c, 102, 92); break;
    case 400: Limits(c, 70, 30), Density(c, 145, 115); break;
    case 500: Limits(c, 70, 70); break;
    case 600: Limits(c, 60, 70); break;
    case 700: Limits(c, 70, 60), Density(c, 147, 126); break;
    case 800:
    case 810: Limits(c, 50, 50); break;
    case 900:
      Limits(c, 50, 100);
      c.extraInputSmoothing = c.extraNormalisedSmoothing = 1;
      break;
    case 1000: Limits(c, 60, 60); break;
    case 1100: Limits(c, 40, 50); break;
    case 1300: c.crop = 1; break;
    case 1: FixedGeometry(c, 13, 9); break;
    case 200401: c.crop = 1, FixedGeometry(c, 13, 9); break;
    case 200402: Limits(c, 80, 70), LargeRadii(c), FixedGeometry(c, 13, 9); break;
    case 200403: Limits(c, 80, 40), FixedGeometry(c, 13, 9); break;
    case 200404: Limits(c, 60, 40), FixedGeometry(c, 11, 10); break;
    // Only this profile turns on the noise filter and the alternative path, with that path's own
    // limits.
    case 100000:
      c.noiseFilter = c.alternativePath = c.altIterativeSmoothing = 1;
      c.altBlockCleaningLimit = 160, c.altPixelOrientationLimit = 17, c.altSegmentationLimit = 160;
      FixedGeometry(c, 14, 9);
      break;
    default: break;
  }
}

}  // namespace

const ScannerProfile* ScannerProfiles(int* count) {
  if (count) *count = kProfileCount;
  return kProfiles;
}

void ApplyParameterSet(EngineContext& c, int selector) {
  c.parameterSetSelector = selector;
  const ScannerProfile* row = FindProfile(c.profileId);
  // Selector 0 picks set1 and 256 picks set2. Any other selector, or a profileId not in the table,
  // gives no set, and then all twelve scales become 1000. In BuildContext an unknown id leaves
  // profileId at 0, so the General row still applies.
  const int* set = !row ? nullptr : selector == 0 ? row->set1 : selector == 256 ? row->set2 : nullptr;
  if (set) {
    if (!c.fixedGeometry) c.maximumPairLength = set[0];
    // For example, profile 100 with selector 256 gives maximumPairLength 70 and scoreScales[0]
    // 168.
    for (int i = 0; i < 8; ++i) c.scoreScales[i] = set[1 + i];
    for (int i = 0; i < 4; ++i) c.finalScales[i] = set[9 + i];
  } else {
    for (int& s : c.scoreScales) s = 1000;
    for (int& s : c.finalScales) s = 1000;
  }
  // The caps follow the selector alone: 0 gives 700 and 1400, and any other value gives 150 and
  // 300, whether or not a set was found.
  c.firstPairCap = selector == 0 ? 700 : 150;
  c.secondPairCap = selector == 0 ? 1400 : 300;
}

void BuildContext(EngineContext& c, int profileId, int selector) {
  // Resetting first means no correction from an earlier profile survives a rebuild.
  c = EngineContext{};
  if (FindProfile(profileId)) {
    c.profileId = profileId;
    ApplyCorrections(c, profileId);
  }
  ApplyParameterSet(c, selector);
  c.matcher = nullptr;
  // These values are the same for every profile, because neither the corrections nor the sets
  // touch them.
  c.verifyRotationRange = c.mergeRotationRange = 120;
  c.verifyThreshold = 48;
  c.mergeMinimumScore = 60;
}

}  // namespace clientengine
