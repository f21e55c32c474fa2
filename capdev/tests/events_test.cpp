// The device event thread: the caller's event handle given to ZxInitialize is
// set on the reader's device events, and the thread is gone when ZxTerminate
// returns. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mxi.h"
#include "mxichip/simulated_chip.h"
#include "plat/handle_values.h"
#include "plat/sync.h"

namespace {

using mxichip::SimulatedChip;

// Long enough for any loaded machine; a passing test never waits this long.
constexpr uint32_t kSignalWaitMs = 60000;

// Polls (real time) until `done` holds, at most a minute.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class DeviceEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    chip = mxichip::plugChip(kPath);
    ASSERT_TRUE(chip);
    mine = plat::Event::Create("", false, false);
    ASSERT_TRUE(mine.Valid());
    value = plat::ToHandleValue(mine.Duplicate());
    ASSERT_NE(value, 0u);
  }
  void TearDown() override {
    ZxTerminate();
    plat::SimulatedBus::Unplug(kPath);
    plat::SimulatedBus::Unplug(kOtherPath);
    plat::CloseHandleValue(value);
  }
  // Initialised with the event; its wait runs on the reader.
  void InitialiseWithEvent() {
    ASSERT_EQ(ZxInitialize(value, 0), 0);
    ASSERT_TRUE(Eventually([&] { return chip->runningEventWaits() == 1; }));
  }
  bool Signalled(uint32_t timeoutMs = kSignalWaitMs) { return plat::Wait(mine, timeoutMs) == plat::WaitStatus::Signaled; }

  static constexpr const char* kPath = "\\\\.\\Usbscan0";
  static constexpr const char* kOtherPath = "\\\\.\\Usbscan1";
  std::shared_ptr<SimulatedChip> chip;
  plat::Event mine;
  uint32_t value = 0;
};

TEST_F(DeviceEvents, EachDeviceEventOfTheReaderSetsTheEvent) {
  InitialiseWithEvent();
  for (int i = 0; i < 3; ++i) {
    chip->raiseDeviceEvent();
    EXPECT_TRUE(Signalled()) << "event " << i;
    // The thread has asked for the next one.
    EXPECT_TRUE(Eventually([&] { return chip->runningEventWaits() == 1; })) << "event " << i;
  }
  EXPECT_FALSE(Signalled(0)) << "one signal per event";
  // The library owns the handle from ZxInitialize on.
  EXPECT_FALSE(plat::TakeEventHandle(value).Valid());
}

// Only the open reader's own device events set the event: other readers
// coming and going do not. The reader's own removal ends its wait, which sets
// the event, and the driver refuses the next wait, which ends the thread.
TEST_F(DeviceEvents, OnlyTheOpenReadersEventsSetTheEvent) {
  InitialiseWithEvent();
  ASSERT_TRUE(mxichip::plugChip(kOtherPath));
  ASSERT_TRUE(plat::SimulatedBus::Unplug(kOtherPath));
  // A wait for something that must not come: a second is ample for a signal that would.
  EXPECT_FALSE(Signalled(1000)) << "another reader's arrival and removal set nothing";
  EXPECT_EQ(chip->runningEventWaits(), 1) << "the reader's own wait runs on";
  chip->raiseDeviceEvent();
  EXPECT_TRUE(Signalled()) << "the reader's device event";
  EXPECT_TRUE(Eventually([&] { return chip->runningEventWaits() == 1; }));

  ASSERT_TRUE(plat::SimulatedBus::Unplug(kPath));
  EXPECT_TRUE(Signalled()) << "removal of the reader";
  EXPECT_TRUE(Eventually([&] { return chip->runningEventWaits() == 0; }));
  EXPECT_EQ(ZxTerminate(), 0);
}

TEST_F(DeviceEvents, TerminateStopsTheThreadBeforeTheReaderCloses) {
  InitialiseWithEvent();
  EXPECT_EQ(ZxTerminate(), 0);
  EXPECT_EQ(chip->runningEventWaits(), 0) << "the wait was cancelled and waited for";
  chip->raiseDeviceEvent();
  ASSERT_TRUE(mxichip::plugChip(kOtherPath));
  EXPECT_FALSE(Signalled(0)) << "nothing sets the event after ZxTerminate";

  // A new initialisation with a new event starts a new thread.
  plat::Event again = plat::Event::Create("", true, false);
  const uint32_t againValue = plat::ToHandleValue(again.Duplicate());
  ASSERT_EQ(ZxInitialize(againValue, 0), 0);
  EXPECT_TRUE(plat::Wait(again, kSignalWaitMs) == plat::WaitStatus::Signaled) << "the event raised meanwhile";
}

TEST_F(DeviceEvents, WithoutAnEventNoThreadRuns) {
  chip->placeFinger(SimulatedChip::syntheticPrint(7));
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ZxDeviceInfo info{};
  ASSERT_EQ(ZxOpen(&info), 0);
  std::vector<uint8_t> image(256 * 360);
  ASSERT_EQ(ZxGrab(image.data(), static_cast<uint32_t>(image.size())), 0);
  EXPECT_EQ(chip->runningEventWaits(), 0);
}

TEST_F(DeviceEvents, AValueThatNamesNoEventFailsInitialisation) {
  const uint32_t unknown = value + 0x1000;
  EXPECT_EQ(ZxInitialize(unknown, 0), ZX_E_NOT_READY);
  ZxDeviceInfo info{};
  EXPECT_EQ(ZxOpen(&info), ZX_E_NOT_READY) << "left terminated";
  EXPECT_EQ(chip->runningEventWaits(), 0);
  EXPECT_EQ(ZxInitialize(value, 0), 0) << "a good value afterwards";
}

TEST_F(DeviceEvents, AFailedInitialisationTakesTheHandleAndStopsTheThread) {
  chip->garbleReplies(true);
  EXPECT_LT(ZxInitialize(value, 0), 0);
  EXPECT_EQ(chip->runningEventWaits(), 0);
  EXPECT_FALSE(plat::TakeEventHandle(value).Valid());
}

TEST_F(DeviceEvents, AProcessThatEndsWithoutTerminatingEndsCleanly) {
  EXPECT_EXIT(
      {
        if (ZxInitialize(value, 0) != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
