/*
 * Tests the process-wide algorithm parameter block. Defaults load lazily on the first algParams
 * call. matchSetThresholds fills the derived fixed-point values for a level, and
 * matchSetSecurityLevel writes that level's row of match limits. algSetDefaults clears the stored
 * text but keeps the derived array, and algSetParam copies a value into the field an id selects.
 * The FreshParams fixture resets the state before and after each test, so every test starts from
 * the load state.
 */
#include <gtest/gtest.h>

#include "capdev/analysis.h"
#include "config.h"
#include "params.h"
#include "test_support.h"

namespace capan {
namespace {

class CapanParamsTest : public FreshParams {};

TEST_F(CapanParamsTest, DefaultsLoadOnFirstUse) {
  // Merely reading through algParams() counts as setting: the call that loads the defaults also
  // raises the flag.
  EXPECT_FALSE(algParamsSet());
  const AlgParams* p = algParams();
  EXPECT_TRUE(algParamsSet());
  EXPECT_EQ(p->maxNeigh, 15);
  EXPECT_EQ(p->maxRadius, 145);
  EXPECT_EQ(p->region, 32);
  EXPECT_EQ(p->centres[0], 135);
  EXPECT_EQ(p->centres[31], 235);
  EXPECT_DOUBLE_EQ(p->boundAdjust, 4.0);
  EXPECT_EQ(p->p86, 260);
  EXPECT_EQ(p->p91[3], 270);
  // Until a level is set the derived values are 0 and the tolerances radians.
  EXPECT_EQ(p->derived[0], 0);
  EXPECT_FLOAT_EQ(p->relAngTol, 0.32f);
}

TEST_F(CapanParamsTest, LevelThreeDerivesTheFixedPointValues) {
  // The second pass fails if any result depends on the previous call's output rather than on the
  // level alone.
  for (int pass = 0; pass < 2; ++pass) {  // twice in a row gives the same
    SCOPED_TRACE(pass);
    matchSetThresholds(3);
    const AlgParams* p = algParams();
    EXPECT_EQ(p->relAngTol, 26.0f);
    EXPECT_EQ(p->diffAngTol, 20.0f);
    EXPECT_EQ(p->neighAngTol, 20.0f);
    EXPECT_NEAR(p->distTol, 245.76f, 1e-3);
    EXPECT_NEAR(p->fscorePass, 170394.1f, 0.02);
    // Index 4 stays 0 at level 3, the same value as before any level is set.
    const int expected[6] = {1508, 2011, 2011, 3277, 0, 512};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p->derived[i], expected[i]) << i;
  }
}

TEST_F(CapanParamsTest, LevelsWriteTheirRow) {
  struct Case {
    int level;
    int maxTranslation;
    float angTol;
    int unconditional;
    int failMinu;
    float angAgreement;
  };
  // Moving from level 1 to level 5, maxTranslation falls from 245 to 175, angAgreement falls from
  // 0.55 to 0.14, and unconditionalPassMinu rises from 18 to 22.
  const Case cases[] = {{1, 245, 3.1415f, 18, 3, 0.55f}, {2, 225, 1.571f, 18, 3, 0.45f}, {3, 200, 0.8f, 20, 4, 0.28f},
                        {4, 175, 0.7f, 20, 4, 0.24f},    {5, 175, 0.7f, 22, 4, 0.14f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(matchSetSecurityLevel(c.level), c.level);
    const AlgParams* p = algParams();
    EXPECT_EQ(p->maxTranslation, c.maxTranslation);
    EXPECT_FLOAT_EQ(p->angTol, c.angTol);
    EXPECT_EQ(p->unconditionalPassMinu, c.unconditional);
    EXPECT_EQ(p->failMinu, c.failMinu);
    EXPECT_FLOAT_EQ(p->angAgreement, c.angAgreement);
  }
}

TEST_F(CapanParamsTest, DefaultsDropTheStoredTextButKeepDerivedValues) {
  algSetParam(kIdJavaOutput, "copy me");
  ASSERT_STREQ(algParams()->javaOutput, "copy me");
  matchSetThresholds(3);
  // algSetDefaults puts relAngTol back to its default of 0.32 and drops javaOutput, but derived[0]
  // keeps the 1508 that level 3 computed.
  algSetDefaults();
  EXPECT_EQ(algParams()->javaOutput, nullptr);
  EXPECT_EQ(algParams()->derived[0], 1508);
  EXPECT_FLOAT_EQ(algParams()->relAngTol, 0.32f);
}

TEST_F(CapanParamsTest, OutOfRangeLevels) {
  matchSetSecurityLevel(5);
  // The public setter returns 3 for levels 0 and 6, whatever level was in force before.
  EXPECT_EQ(matchSetSecurityLevel(0), 3);
  matchSetSecurityLevel(1);
  EXPECT_EQ(matchSetSecurityLevel(6), 3);
  // The internal setter ignores a bad level altogether.
  matchSetThresholds(1);
  matchSetThresholds(9);
  EXPECT_EQ(algParams()->securityLevel, 1);
}

TEST_F(CapanParamsTest, SetParamCopiesBySizeAndUnknownIdsOnlySetTheFlag) {
  const double bound = 2.5;
  algSetParam(kIdBoundAdjust, &bound);
  EXPECT_TRUE(algParamsSet());
  EXPECT_DOUBLE_EQ(algParams()->boundAdjust, 2.5);
  const int16_t flag = 1;
  // Only the two bytes of the int16_t are copied, so the neighbouring dirnFlag stays 0.
  algSetParam(kIdBoundFlag, &flag);
  EXPECT_EQ(algParams()->boundFlag, 1);
  EXPECT_EQ(algParams()->dirnFlag, 0);
  const int32_t widths[4] = {9, 8, 7, 6};
  algSetParam(kIdRidgeWidths, widths);
  EXPECT_EQ(algParams()->ridgeWidths[3], 6);
  const int32_t junk = 77;
  // The ids 500 and -3 match no field, so no default changes; maxNeigh still reads 15 afterwards.
  algSetParam(500, &junk);
  algSetParam(-3, &junk);
  algSetParam(26, &junk);  // bgNoiseThresh: stored after the border ids
  EXPECT_EQ(algParams()->bgNoiseThresh, 77);
  EXPECT_EQ(algParams()->borderTop, 0);
  EXPECT_EQ(algParams()->borderBottom, 0);
  EXPECT_EQ(algParams()->maxNeigh, 15);
}

}  // namespace
}  // namespace capan
