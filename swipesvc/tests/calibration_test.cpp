// The ZYN201's anti-spoof calibration against the simulated sensor, through
// the real transport and the simulated bus: on its thread after the
// configuration, synchronously before a print, and its failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "plat/clock.h"
#include "protocol.h"
#include "simulated_unit.h"
#include "vutil/persistent_setting.h"
#include "zyn101_sensor.h"
#include "zyndriver/anti_spoof.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc {
namespace {

using zyndriver::AntiSpoofScript;

class Calibration : public testing::SimulatedUnit {
 protected:
  Calibration() : SimulatedUnit("cal_") {}
  void SetUp() override {
    SimulatedUnit::SetUp();
    if (HasFatalFailure()) return;
    sim_->setParameter(17, 8);  // a ZYN201, firmware 3.72
  }
  void TearDown() override {
    driver_.reset();
    SimulatedUnit::TearDown();
  }
  // Opens the driver; its configuration starts the calibration thread, which is waited for.
  void open() {
    driver_ = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
    int32_t status = 0;
    ASSERT_TRUE(driver_->open(&status, 0, false, false)) << status;
    for (int i = 0; i < 12000 && driver_->isCalibrating(); ++i) plat::Sleep(5);
    ASSERT_FALSE(driver_->isCalibrating());
    ASSERT_TRUE(driver_->calibrated());
  }
  size_t calibrationReads() const {
    size_t n = 0;
    for (const auto& r : bus_->requests())
      n += r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint && r.data[9] == 0;
    return n;
  }
  std::vector<uint8_t> baseline(int index) const {
    std::vector<uint8_t> line(kBaselineBytes);
    driver_->copyBaseline(index, line.data());
    return line;
  }

  std::unique_ptr<zyn101Sensor_zynsvc> driver_;
};

TEST_F(Calibration, TheConfigurationCalibratesOnItsThread) {
  open();
  EXPECT_TRUE(driver_->baselinesValid());
  EXPECT_EQ(sim_->parameter(98), 50) << "the alt line period";
  EXPECT_EQ(driver_->altLinePeriod(), 50);
  // The alt step that first lifted the alt line above 4 (n = 11: 3 x 2), its
  // gain 18 and the period 66 x 16 + 7232 (the alt line with the spoof signal reads 66).
  EXPECT_EQ(sim_->parameter(119), 11);
  EXPECT_EQ(sim_->parameter(118), 18);
  EXPECT_EQ(sim_->parameter(120), 66 * 16 + 7232);
  // Baselines: power-up, drive-off, alt, second alt.
  EXPECT_EQ(baseline(1)[280], AntiSpoofScript{}.inlineSignal) << "the spoof signal on";
  EXPECT_EQ(baseline(2)[280], 0) << "driven off";
  EXPECT_EQ(baseline(3)[50], 66);
  EXPECT_EQ(baseline(4)[50], 6);
  EXPECT_EQ(sim_->memory(0xFF500E), 0) << "the alt-line registers restored";
  EXPECT_EQ(sim_->memory(0xFF500E + 1), 0);
  EXPECT_EQ(sim_->memory(0xFF5032), 0);

  // A calibrated sensor is told its period again and not calibrated again.
  const size_t reads = calibrationReads();
  sim_->setParameter(98, 0);
  EXPECT_EQ(driver_->calibrate(false), kStatusSuccess);
  EXPECT_EQ(sim_->parameter(98), 50);
  EXPECT_EQ(calibrationReads(), reads);
}

TEST_F(Calibration, OutcomesOfACalibrationRun) {
  open();
  struct Case {
    const char* name;
    AntiSpoofScript script;
    int32_t period;  // the alt line period setting, -1 for none
    int32_t status;
    int16_t param98;
    int16_t e;  // the gain's e left in the sensor
  };
  const Case cases[] = {
      {"converges at once", {}, -1, kStatusSuccess, 50, 3},
      {"the spoof connection holds on the second try, with e = 4", {4, 40, 2, 60}, -1, kStatusSuccess, 50, 4},
      {"the spoof connection never holds", {5, 40, 2, 60}, -1, kStatusFailed, 0, 4},
      {"inline baselines 24 apart fail the check", {3, 24, 2, 60}, -1, kStatusFailed, 0, 3},
      {"alt baselines 20 apart fail the check", {3, 40, 2, 20}, -1, kStatusFailed, 0, 3},
      {"the period comes from the setting", {}, 40, kStatusSuccess, 40, 3},
  };
  for (const Case& c : cases) {
    sim_->setAntiSpoof(c.script);
    if (c.period >= 0) vutil::PersistentSetting("zyn201", "AltLinePeriod", 50).assign(c.period);
    sim_->setParameter(98, 77);
    EXPECT_EQ(driver_->powerupCalibration(), c.status) << c.name;
    EXPECT_TRUE(driver_->calibrated()) << c.name << ": calibrated whatever the outcome";
    EXPECT_EQ(driver_->baselinesValid(), c.status == kStatusSuccess) << c.name;
    EXPECT_EQ(sim_->parameter(98), c.param98) << c.name;
    EXPECT_EQ(sim_->parameter(110), c.e) << c.name;
    EXPECT_FALSE(driver_->isCalibrating()) << c.name;
  }

  // A baseline that cannot be read fails the run.
  sim_->setAntiSpoof(AntiSpoofScript{});
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{false, plat::kErrorIoDevice, 0});
  EXPECT_NE(driver_->powerupCalibration(), kStatusSuccess);
  EXPECT_FALSE(driver_->baselinesValid());
  EXPECT_EQ(sim_->parameter(98), 0);
}

TEST_F(Calibration, ASensorThatLostItsConfigurationIsCalibratedBeforeTheNextPrint) {
  // A configuration whose one model is the ZYN201, matched by the sensor's scan line.
  const auto file = root_ / "zyn201.txt";
  std::ofstream(file, std::ios::binary)
      << "46=2\r\n3 72\r\n39=\"ZYN201 test\"\r\n17=8\r\n38=270>100:271\r\n37=0x100,0\r\n10=2\r\n11=241\r\n"
         "12=242\r\n13=267\r\n29=268\r\n30=269\r\n32=0\r\n33=1\r\n47=270\r\n48=271\r\n85=8\r\n";
  vutil::PersistentSetting("Zyn101", "Config", "").assign(file.string());
  open();
  sim_->setParameter(17, 0);  // powered up again
  sim_->setParameter(120, 0);
  std::vector<uint8_t> buffer(100 * kPrintLineBytes);
  int32_t status = 0;
  driver_->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, 100, 0, 1, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusHardwareNotReady) << "configured again, this read fails";
  EXPECT_FALSE(driver_->calibrated()) << "the new configuration leaves it uncalibrated";
  EXPECT_EQ(sim_->parameter(17), 8);

  // The next print request calibrates here, then reads.
  const uint32_t bytes = driver_->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status,
                                           100, 0, 1, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_EQ(bytes, buffer.size());
  EXPECT_TRUE(driver_->calibrated());
  EXPECT_EQ(sim_->parameter(120), 66 * 16 + 7232) << "the alt line calibrated again";
  EXPECT_EQ(sim_->parameter(98), 50);
}

TEST_F(Calibration, AFailedCalibrationOnItsThreadLeavesNoPeriodAndClosingWaitsForIt) {
  sim_->setAntiSpoof(AntiSpoofScript{5, 40, 2, 60});
  open();
  EXPECT_FALSE(driver_->baselinesValid());
  EXPECT_EQ(sim_->parameter(98), 0);

  // Destroyed while its calibration runs: the thread ends first.
  sim_->setAntiSpoof(AntiSpoofScript{});
  driver_.reset();
  EXPECT_EQ(sim_->parameter(46), 2) << "the model's section leaves the chip type";
  driver_ = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
  int32_t status = 0;
  ASSERT_TRUE(driver_->open(&status, 0, false, false)) << status;
  driver_.reset();
  SUCCEED();
}

TEST_F(Calibration, FlashBasedFirmwareIsNotCalibrated) {
  sim_->setParameter(40, 1);
  open();
  EXPECT_EQ(calibrationReads(), 0u);
  EXPECT_EQ(sim_->memory(0xFF5038), 0);
  EXPECT_EQ(sim_->parameter(120), 0);
}

}  // namespace
}  // namespace zynsvc
