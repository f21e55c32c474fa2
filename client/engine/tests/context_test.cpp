/*
 * Checks that BuildContext fills an EngineContext from a profile id and a selector, that
 * ApplyParameterSet with an unknown selector gives neutral scales, and that the profile table has
 * the expected rows. Each test builds fresh contexts on the stack, so nothing carries from one
 * test to the next. The expected values are written out literally, so any change to the profile
 * table or to a parameter set shows up here as a mismatch.
 */
#include <gtest/gtest.h>

#include <vector>

#include "context.h"

namespace clientengine {
namespace {

// Profile 0 with selector 256 takes the second parameter set. Building a context leaves the
// matcher pointer null, so the state is created later, on demand.
TEST(EngineContext, DefaultProfileTakesTheSecondSetOfGeneral) {
  EngineContext c;
  BuildContext(c, 0, 256);
  EXPECT_EQ(c.maximumPairLength, 60);
  EXPECT_EQ(c.firstPairCap, 150);
  EXPECT_EQ(c.secondPairCap, 300);
  EXPECT_EQ(std::vector<int>(c.scoreScales, c.scoreScales + 8),
            (std::vector<int>{202, 236, 291, 342, 154, 179, 219, 254}));
  EXPECT_EQ(std::vector<int>(c.finalScales, c.finalScales + 4), (std::vector<int>{986, 1035, 1200, 1265}));
  EXPECT_EQ(c.verifyThreshold, 48);
  EXPECT_EQ(c.mergeMinimumScore, 60);
  EXPECT_EQ(c.verifyRotationRange, 120);
  EXPECT_EQ(c.gradientEnergyLimit, 70);
  EXPECT_EQ(c.coherenceLimit, 60);
  EXPECT_EQ(c.writeBackMode, 1);
  EXPECT_EQ(c.crop, 0);
  EXPECT_EQ(c.fixedGeometry, 0);
  EXPECT_EQ(c.matcher, nullptr);
}

// One row per profile: the id and selector passed to BuildContext, then the expected values of the
// fields that differ between profiles.
struct ProfileCase {
  const char* name;
  int id, selector;
  int maxPairLength, energyLimit, coherenceLimit, fixed, lengthTolerance, angleTolerance, sameKind, crop, fill;
};

TEST(EngineContext, ProfilesApplyTheirCorrectionsAndSets) {
  const ProfileCase cases[] = {
      {"Kestrin set 1", 600, 0, 130, 60, 70, 0, 12, 8, 1700, 0, 0},
      {"FpVTE set 1", 100000, 0, 150, 70, 60, 1, 14, 9, 1400, 0, 0},
      {"FpVTE set 2", 100000, 256, 150, 70, 60, 1, 14, 9, 1400, 0, 0},
      {"DigitalPersona", 100, 256, 70, 80, 70, 0, 12, 8, 1700, 0, 1},
      {"FVC 2004 DB1", 200401, 256, 150, 70, 60, 1, 13, 9, 1400, 1, 0},
      {"FVC 2004 DB4", 200404, 0, 150, 60, 40, 1, 11, 10, 1400, 0, 0},
      {"CrossMatch", 1300, 256, 60, 70, 60, 0, 12, 8, 1700, 1, 0},
      {"Authentec AES 4000", 810, 256, 100, 50, 50, 0, 12, 8, 1700, 0, 0},
  };
  // All rows share one test body, so SCOPED_TRACE names the failing row.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EngineContext c;
    BuildContext(c, k.id, k.selector);
    EXPECT_EQ(c.profileId, k.id);
    EXPECT_EQ(c.maximumPairLength, k.maxPairLength);
    EXPECT_EQ(c.gradientEnergyLimit, k.energyLimit);
    EXPECT_EQ(c.coherenceLimit, k.coherenceLimit);
    EXPECT_EQ(c.fixedGeometry, k.fixed);
    EXPECT_EQ(c.lengthTolerance, k.lengthTolerance);
    EXPECT_EQ(c.angleTolerance, k.angleTolerance);
    EXPECT_EQ(c.sameKindBonus, k.sameKind);
    EXPECT_EQ(c.crop, k.crop);
    EXPECT_EQ(c.backgroundFill, k.fill);
    // The pair caps depend only on the selector, whatever the profile: 0 gives 700 and 1400, and
    // 256 gives 150 and 300.
    EXPECT_EQ(c.firstPairCap, k.selector == 0 ? 700 : 150);
    EXPECT_EQ(c.secondPairCap, k.selector == 0 ? 1400 : 300);
  }
}

// Selector 7 matches neither set, so every scale becomes 1000. The pair length and caps from the
// earlier build stay as they were.
TEST(EngineContext, OtherSelectorGivesNeutralScalesAndKeepsPairLength) {
  EngineContext c;
  BuildContext(c, 0, 256);
  ApplyParameterSet(c, 7);
  EXPECT_EQ(c.maximumPairLength, 60);
  for (int s : c.scoreScales) EXPECT_EQ(s, 1000);
  for (int s : c.finalScales) EXPECT_EQ(s, 1000);
  EXPECT_EQ(c.firstPairCap, 150);
}

// The context built from id 1200 must get the same score scales as profile 0, so two table rows
// share one set of scales.
TEST(EngineContext, TableHoldsTwentyOneProfilesWithSharedRows) {
  int count = 0;
  const ScannerProfile* p = ScannerProfiles(&count);
  ASSERT_EQ(count, 21);
  EXPECT_STREQ(p[0].name, "General");
  EXPECT_STREQ(p[20].name, "Ethentica");
  EngineContext ethentica, general;
  BuildContext(ethentica, 1200, 256);
  BuildContext(general, 0, 256);
  EXPECT_EQ(std::vector<int>(ethentica.scoreScales, ethentica.scoreScales + 8),
            std::vector<int>(general.scoreScales, general.scoreScales + 8));
}

}  // namespace
}  // namespace clientengine
