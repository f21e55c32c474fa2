// The MBF200 register protocol, the exposure control's rules and the finger
// analysis, on the simulated chip.
#include <gtest/gtest.h>

#include <random>

#include "exposure_control.h"
#include "finger_analysis.h"
#include "mbf200.h"
#include "mbf200sim.h"
#include "parameters.h"

namespace {

using namespace usbscan;

class UsbControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mbf200sim::Reset();
    ASSERT_TRUE(OpenDevice());
  }
  void TearDown() override { CloseDevice(); }
};

TEST_F(UsbControlTest, RegistersOutsideTheirRangeAreRefusedWithoutATransfer) {
  struct Case {
    int reg, value, expected;
  };
  const Case cases[] = {{6, 127, 0}, {6, 128, -1}, {6, -1, -1}, {7, 31, 0}, {7, 32, -1},
                        {12, 15, 0}, {12, 16, -1}, {15, 127, 0}, {15, 128, -1}, {9, 255, 0}};
  for (const Case& c : cases) {
    const int before = mbf200sim::RegisterWrites(c.reg);
    EXPECT_EQ(WriteRegister(c.reg, c.value), c.expected) << c.reg << "=" << c.value;
    EXPECT_EQ(mbf200sim::RegisterWrites(c.reg), before + (c.expected == 0 ? 1 : 0));
  }
  EXPECT_EQ(ReadRegister(6), 127);
  EXPECT_EQ(ReadRegister(17), 42);
}

TEST_F(UsbControlTest, FramesAndWindowsAreReadWholeOrNotAtAll) {
  std::vector<uint8_t> frame(kFrameBytes);
  EXPECT_EQ(ReadFullFrame(frame.data(), kFrameBytes - 1), -2);
  EXPECT_EQ(ReadFullFrame(frame.data(), kFrameBytes), 0);
  mbf200sim::ShortenBulkReads(1);
  EXPECT_EQ(ReadFullFrame(frame.data(), kFrameBytes), -3);
  mbf200sim::FailBulkReads(1);
  EXPECT_EQ(ReadFullFrame(frame.data(), kFrameBytes), -3);

  std::vector<uint8_t> window(131072);
  EXPECT_EQ(ReadWindow(0, 0, 3, 255, window.data(), 1000), -2);  // not a multiple of 64
  EXPECT_EQ(ReadWindow(5, 0, 4, 255, window.data(), 1024), -2);  // last row before first
  EXPECT_EQ(ReadWindow(148, 0, 151, 255, window.data(), 1024), 0);
  EXPECT_EQ(mbf200sim::Register(0) << 8 | mbf200sim::Register(1), 148);
  EXPECT_EQ(mbf200sim::Register(3) << 8 | mbf200sim::Register(4), 151);
  // Larger windows take several transfers of at most 65,472 bytes.
  EXPECT_EQ(ReadWindow(0, 0, 299, 255, window.data(), kFrameBytes), 0);
  mbf200sim::ShortenBulkReads(1);
  EXPECT_EQ(ReadWindow(148, 0, 151, 255, window.data(), 1024), -1);
}

TEST_F(UsbControlTest, AVanishedDeviceClosesTheHandle) {
  mbf200sim::SetPlugged(false);
  EXPECT_EQ(ReadRegister(17), -1);
  EXPECT_FALSE(DeviceOpen());
  EXPECT_EQ(WriteRegister(6, 10), -1);
}

TEST_F(UsbControlTest, MovesFollowTheThresholdsAndBoundsOfTheirRow) {
  // Level 1, gain 11, band 0: 70 is below the level threshold 74 and reaches
  // the gain threshold 40: a gain move (darker: gain 12).
  ResetControl(1, 30, 11);
  State().memory = Direction::None;
  EXPECT_TRUE(Move(150, 70, 1));
  EXPECT_EQ(State().gain, 12);
  EXPECT_EQ(State().level, 1);
  EXPECT_EQ(mbf200sim::Register(12), 12);

  // Level 2, gain 13, exposure 58 is above the upper bound 57: a bounded
  // exposure move that brightens is refused and the exposure stays.
  ResetControl(2, 58, 13);
  const int writes = mbf200sim::RegisterWrites(6);
  EXPECT_FALSE(Move(150, 13, 0));
  EXPECT_EQ(State().exposure, 58);
  EXPECT_EQ(mbf200sim::RegisterWrites(6), writes);

  // A direct move (dark mean) writes without the bounds.
  ResetControl(2, 30, 13);
  EXPECT_TRUE(Move(40, 14, 0));
  EXPECT_EQ(State().exposure, 31);
}

// A frame whose rows 146 to 153 hold `bright` bytes of 250 and the rest 200,
// with no texture.
std::vector<uint8_t> EmptyFrame(int bright) {
  std::vector<uint8_t> frame(kFrameBytes, 200);
  for (int i = 0; i < 1024; ++i) frame[146 * kFrameWidth + i] = i < bright ? 250 : 200;
  return frame;
}

TEST_F(UsbControlTest, TheProbeRuleSettlesOnANearlyWhiteEmptySensor) {
  ResetControl(2, 30, 13);
  State().frameTarget = 200;
  State().settle = 3;
  const std::vector<uint8_t> frame = EmptyFrame(1000);
  ASSERT_TRUE(ApplyFrameRules(frame.data()));
  EXPECT_EQ(State().settle, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ApplyFrameRules(frame.data()));
    EXPECT_EQ(State().exposure, 30);
    EXPECT_EQ(State().gain, 13);
    EXPECT_EQ(State().level, 2);
  }
  // Settled, a dark probe raises the exposure.
  ASSERT_TRUE(ApplyFrameRules(EmptyFrame(0).data()));
  EXPECT_EQ(State().exposure, 31);
}

TEST_F(UsbControlTest, BordersAreWhitenedFromTheFirstBrightLine) {
  State().background = 251;
  std::vector<uint8_t> frame(kFrameBytes, 100);
  std::fill_n(frame.begin() + 10 * kFrameWidth, kFrameWidth, 250);   // row 10
  std::fill_n(frame.begin() + 290 * kFrameWidth, kFrameWidth, 250);  // row 290
  CleanBorders(frame.data(), true);
  EXPECT_EQ(frame[8 * kFrameWidth + 100], 251);
  EXPECT_EQ(frame[9 * kFrameWidth + 100], 100);
  EXPECT_EQ(frame[291 * kFrameWidth + 100], 251);
  EXPECT_EQ(frame[289 * kFrameWidth + 100], 100);
  EXPECT_EQ(frame[150 * kFrameWidth + 0], 100);  // no bright column
  CleanBorders(frame.data(), false);
  EXPECT_EQ(frame[150 * kFrameWidth + 128], 251);  // untextured: all background
}

TEST_F(UsbControlTest, AnExposureAbove75RecalibratesFromTheSavedValues) {
  SetUpOpenedSensor();
  State().exposure = 76;
  const int frames = mbf200sim::FramesRead(), windows = mbf200sim::WindowsRead();
  std::vector<uint8_t> frame(kFrameBytes);
  EXPECT_EQ(AcquireFrame(frame.data()), FrameResult::Good);
  EXPECT_EQ(mbf200sim::FramesRead(), frames + 1);
  EXPECT_GT(mbf200sim::WindowsRead(), windows);
  // The calibration ran toward the frame target (200) and reached it.
  EXPECT_NE(State().exposure, 76);
  EXPECT_NEAR(State().frameTarget, 200, 4);
  EXPECT_NEAR(mbf200sim::EmptyGrey(), 200.0, 6.0);
}

// The chip sees noise as a finger above threshold level 3: level 4 reads
// set, level 3 clear, so level 3 is accepted (register 15 = 2 * 16 + 15). A
// status read that fails reads as -1, whose bit 2 is set: it restarts the
// clear run instead of ending the calibration.
TEST_F(UsbControlTest, AFailedStatusReadCountsAsASetBitInTheThresholdCalibration) {
  struct Case {
    int failedReads, result, threshold;
  };
  const Case cases[] = {{0, 0, 47}, {1, 0, 47}, {12, 0, 47}, {13, -1, 15}};
  for (const Case& c : cases) {
    State().control = kStartControl;
    mbf200sim::FailRegisterReads(c.failedReads);
    EXPECT_EQ(CalibrateThreshold(), c.result) << c.failedReads << " failed reads";
    EXPECT_EQ(mbf200sim::Register(15), c.threshold) << c.failedReads << " failed reads";
    EXPECT_TRUE(DeviceOpen());
    mbf200sim::FailRegisterReads(0);
  }
}

// Level 2, gain 13, exposure 2 reads about grey 83; toward target 60 the
// exposure falls to 0 and then below, which the chip's register refuses. The
// pass goes on reading its probe window to its 20th probe, and no other pass
// (and no level move) follows; exposure and level go back to their start.
TEST_F(UsbControlTest, ACalibrationWhoseWriteIsRefusedEndsAfterThatPass) {
  ResetControl(2, 2, 13);
  ASSERT_EQ(WriteRegister(6, 2), 0);
  ASSERT_EQ(WriteRegister(7, 2), 0);
  ASSERT_EQ(WriteRegister(12, 13), 0);
  const int windows = mbf200sim::WindowsRead(), levelWrites = mbf200sim::RegisterWrites(7);
  std::vector<uint8_t> probe(1024);
  int target = 60;
  EXPECT_FALSE(FullCalibration(target, probe.data()));
  EXPECT_EQ(mbf200sim::WindowsRead() - windows, 1 + 20);
  EXPECT_EQ(mbf200sim::RegisterWrites(7) - levelWrites, 1);  // only the final write
  EXPECT_EQ(target, 56);
  EXPECT_EQ(State().exposure, 2);
  EXPECT_EQ(State().level, 2);
  EXPECT_EQ(mbf200sim::Register(6), 2);
}

TEST(FingerAnalysisTest, AFingerIsTexturedAndCoversTheSensor) {
  const std::vector<uint8_t> print = mbf200sim::SamplePrint();
  ASSERT_EQ(print.size(), size_t(kFrameBytes));
  EXPECT_TRUE(AnalyseFrame(print.data()).Finger());

  std::vector<uint8_t> flat(kFrameBytes, 250);
  EXPECT_FALSE(AnalyseFrame(flat.data()).Finger());
  EXPECT_EQ(AnalyseFrame(flat.data()).activity, 0);

  std::mt19937 random(7);
  std::vector<uint8_t> noise(kFrameBytes);
  for (uint8_t& p : noise) p = static_cast<uint8_t>(240 + random() % 12);
  const FingerAnalysis analysis = AnalyseFrame(noise.data());
  EXPECT_FALSE(analysis.Finger()) << analysis.activity << " " << analysis.emptyBlocks;
}

}  // namespace
