// End to end: a simulated finger swiped over the simulated sensor, captured
// through sensor control, extracted with ridgext and matched with ridgematch.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fpsynth/synth.h"
#include "plat/clock.h"
#include "private_runtime.h"
#include "ridgematch.h"
#include "ridgext.h"
#include "senctl.h"
#include "zynsim.h"

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    zynSimReset();
    ASSERT_EQ(senctlInit(0x200), 0x200);
    ASSERT_EQ(senctlOpenSensor(), 0);
    ridgextInit(0x200);
  }
  void TearDown() override { senctlCloseSensor(); }

  static std::vector<uint8_t> Finger(uint64_t seed) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
    fpsynth::ImpressionParams params;
    params.seed = seed;
    return fpsynth::MakeImpression(finger, params).image.pixels;
  }

  // Swipes `finger` at `speed` and extracts the capture; the count, or a negative result.
  int CaptureAndExtract(const std::vector<uint8_t>& finger, int speed, std::vector<uint8_t>& tmpl) {
    zynSimSetFinger(finger.data());
    ZynSimScript script;
    zynSimDefaultScript(&script);
    script.speed = speed;
    zynSimSetScript(&script);
    auto image = std::make_unique<SensorImage>();
    int status = 0;
    const int result = senctlGetImage(image.get(), &status);
    if (result != 0) return result - 1000;
    tmpl.assign(6 * 60, 0);
    return ridgextGetMinutiae(image.get(), tmpl.data(), 60);
  }

  plat::VirtualClock clock{100};
  plat::ScopedClock scoped{clock};
};

TEST_F(EndToEnd, SwipedFingerExtractsAndMatchesItself) {
  const std::vector<uint8_t> finger = Finger(11);
  std::vector<uint8_t> normal, slow, other;
  const int nNormal = CaptureAndExtract(finger, ZYNSIM_NORMAL, normal);
  const int nSlow = CaptureAndExtract(finger, ZYNSIM_SLOW, slow);
  ASSERT_GE(nNormal, 4);
  ASSERT_LE(nNormal, 60);
  ASSERT_GE(nSlow, 4);
  EXPECT_EQ(ridgematchVerifyMinutiae(normal.data(), nNormal, slow.data(), nSlow), 1);
  // Another finger does not match.
  const int nOther = CaptureAndExtract(Finger(12), ZYNSIM_NORMAL, other);
  ASSERT_GE(nOther, 4);
  EXPECT_EQ(ridgematchVerifyMinutiae(normal.data(), nNormal, other.data(), nOther), 0);
}

}  // namespace
