// The service with the swipe-sensor driver in this process: units found
// through the transport on the simulated bus, a print read through the
// unit's bulk-read mailbox, and a sensor unplugged while its read is pending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "command_client.h"
#include "nav_mail.h"
#include "nav_motion_detector.h"
#include "sensor_handler.h"
#include "device_broadcast.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/runtime.h"
#include "plat/service.h"
#include "service_shell.h"
#include "test_support.h"
#include "vutil/persistent_setting.h"
#include "vutil/vshared.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"
#include "driver_service_fixture.h"
#include "store_files.h"

namespace zynsvc {
namespace {

using testing::DriverService;

// Switches mouse emulation on or off for every unit, as a client does; with
// `collector` every batch also goes to the data collector's letter box.
void mouseEmulation(bool on, bool collector = false) {
  auto box = std::make_unique<CommandBox>();
  box->requestType = kSetMouseEmulationSettings;
  const uint32_t record[7] = {on ? 0x10000u : 0u, 100, 200, 100, 250, 100, collector ? 1u : 0u};
  std::memcpy(box->data, record, sizeof record);
  EXPECT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(box->status, kStatusSuccess);
}

// The reports taken from the mouse mail box, as its outside reader sees them.
struct MouseReports {
  nav::NavReportReader reader;
  std::vector<nav::NAVReport> reports;

  // Takes reports until `done` holds (generously: the machine may be loaded).
  template <class Done>
  bool until(Done done) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& r : reader.take()) reports.push_back(r);
      if (done()) return true;
      plat::Sleep(20);
    }
    return false;
  }
  int count(uint16_t code, size_t from = 0) const {
    int n = 0;
    for (size_t i = from; i < reports.size(); ++i)
      for (const auto& e : reports[i].events) {
        n += e.code == code;
        if (e.code == nav::kNavEnd) break;
      }
    return n;
  }
  // Reports of the detector (not a start or an abort) from report `from` on.
  int motionReports(size_t from) const {
    int n = 0;
    for (size_t i = from; i < reports.size(); ++i)
      n += reports[i].events[1].code != nav::kNavStarted && reports[i].events[1].code != nav::kNavAborted;
    return n;
  }
};

TEST_F(DriverService, APrintReadThroughTheMailboxCarriesTheSensorsLines) {
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 400);
  sim_->setImage(image);
  std::vector<uint8_t> data;
  const BulkReadHeader done = read(0, 400, 1, &data);
  EXPECT_EQ(done.status, kStatusPrintReady);
  EXPECT_EQ(done.bytesRead, 400 * kPrintLineBytes);
  EXPECT_TRUE(data == zyndriver::printLines(image, 400, 1.0));

  // Asynchronously: pending first, then collected by a request of type 1.
  const BulkReadHeader pending = read(0, 100, 0);
  EXPECT_EQ(pending.status, kStatusPrintPending);
  BulkReadHeader collected = pending;
  for (int i = 0; i < 1000 && collected.status == kStatusPrintPending; ++i) {
    collected = read(1, 100, 0, &data, pending.fingerprintSequenceNumber);
    if (collected.status == kStatusPrintPending) plat::Sleep(5);
  }
  EXPECT_EQ(collected.status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
}

TEST_F(DriverService, ASensorUnpluggedWhileItsReadIsPendingIsRemovedThroughItsOwnNotification) {
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  const BulkReadHeader pending = read(0, 100, 0);
  ASSERT_EQ(pending.status, kStatusPrintPending);
  // No device manager tells the service: the notification the driver
  // registered on its device handle does.
  ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
  SensorMap map{};
  for (int i = 0; i < 6000; ++i) {
    service_.state->sensorMap.copy(&map);
    if (!service_.state->getHandlerForUnit(0) && map.units[0].unitNumber == -1) break;
    plat::Sleep(5);
  }
  EXPECT_EQ(service_.state->getHandlerForUnit(0), nullptr);
  EXPECT_EQ(map.units[0].unitNumber, -1) << "marked removed";
  // The device manager's interface broadcast that may follow finds nothing left.
  ASSERT_TRUE(plat::PostServiceControl(plat::kControlDeviceEvent, kDeviceRemoveComplete, interfaceBroadcast(path_)));
  auto box = std::make_unique<CommandBox>();
  box->requestType = kCheckUnit;
  box->unitNumber = 0;
  ASSERT_EQ(CommandClient().transact(*box, 30000), CommandClient::Result::Answered);
  EXPECT_NE(box->status, kStatusPrintReady) << "commands on the removed unit fail";
}

TEST_F(DriverService, MouseEmulationSwitchedOnByAClientReportsSwipesAndGivesTheSensorBack) {
  auto script = std::make_shared<zyndriver::NavSwipeScript>();
  zyndriver::NavSwipe swipe;
  swipe.idleBefore = swipe.idleAfter = 300;
  script->add(swipe);
  script->add(swipe);
  sim_->setNavScript(script);
  MouseReports mouse;
  mouseEmulation(true);
  mouse.until([&] { return script->pendingLines() == 0 && mouse.count(nav::kNavFingerUp) > 0; });
  EXPECT_EQ(mouse.count(nav::kNavStarted), 1);
  // (A loaded machine may drop a batch: a pointer wants fresh motion, not a backlog.)
  EXPECT_GE(mouse.count(nav::kNavFingerUp), 1) << "the swipes came out of the mouse mail box";
  EXPECT_LE(mouse.count(nav::kNavFingerUp), 2);
  const auto handler = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(handler);
  EXPECT_TRUE(handler->mouseEmulationRunning());
  // The unit's print-read thread is stopped meanwhile: a client's print
  // request waits in the mailbox, unanswered, until the emulation ends.
  EXPECT_FALSE(handler->bulkReadRunning());
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 100);
  sim_->setImage(image);
  post(0, 100, 1);
  const size_t posted = mouse.reports.size();
  EXPECT_TRUE(mouse.until([&] { return mouse.motionReports(posted) >= 2; })) << "the emulation goes on";
  EXPECT_NE(plat::Wait(available_, 0), plat::WaitStatus::Signaled) << "no answer while the emulation runs";
  EXPECT_TRUE(handler->mouseEmulationRunning());

  mouseEmulation(false);
  // The print-read thread runs again and serves the request that waited.
  std::vector<uint8_t> data;
  const BulkReadHeader done = answer(&data);
  EXPECT_EQ(done.status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
  EXPECT_TRUE(handler->bulkReadRunning());
  mouse.until([&] { return mouse.count(nav::kNavAborted) > 0; });
  EXPECT_EQ(mouse.count(nav::kNavAborted), 1);
  // And the ones after it.
  EXPECT_EQ(read(0, 100, 1, &data).status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
}

// A client's print request that reaches the print-read thread before the
// emulation has taken the sensor (here: while the sensor calibrates) takes
// the sensor back: the emulation stops and the print is read.
TEST_F(DriverService, APrintRequestBeforeTheEmulationTookTheSensorStopsIt) {
  sim_->setNavScript(std::make_shared<zyndriver::NavSwipeScript>());
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 100);
  sim_->setImage(image);
  sim_->setParameter(20, 1);  // calibrating: the emulation waits before it takes the sensor
  MouseReports mouse;
  mouseEmulation(true);
  const auto handler = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler->mouseEmulationRunning());
  post(0, 100, 1);
  sim_->setParameter(20, 0);
  std::vector<uint8_t> data;
  const BulkReadHeader done = answer(&data);
  // The print is read; when the emulation's pump saw the calibration end as
  // well, it stops the print-read thread right after, whose last answer
  // (139) may replace this one before it is read.
  EXPECT_TRUE(done.status == kStatusPrintReady || done.status == kStatusNotCurrentPrint) << done.status;
  if (done.status == kStatusPrintReady) EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
  EXPECT_FALSE(handler->mouseEmulationRunning()) << "the client's print stopped it";
  EXPECT_TRUE(mouse.until([&] { return mouse.count(nav::kNavAborted) == 1; }));
  for (int i = 0; i < 3000 && !handler->bulkReadRunning(); ++i) plat::Sleep(5);
  EXPECT_EQ(read(0, 100, 1, &data).status, kStatusPrintReady);
}

// Runs the emulation with the data collector on, after the swipe direction
// setting was changed to `changedTo`: whether the lines of the first batch
// collected came in the order the sensor sent them (the simulated lines'
// time stamps grow).
bool firstCollectedBatchInSensorOrder(zyndriver::SimulatedSwipeSensor& sim, int32_t changedTo) {
  vutil::PersistentSetting("Zyn101", "SwipeDirection", 0).assign(changedTo);
  sim.setNavScript(std::make_shared<zyndriver::NavSwipeScript>());
  MouseReports mouse;
  mouseEmulation(true, true);
  vutil::VLetterBox collector(nav::kDataCollectorName, static_cast<int32_t>(sizeof(nav::NAVInput)),
                              nav::kCollectorSlots);
  EXPECT_TRUE(mouse.until([&] { return collector.fillCount() >= 1; }));
  auto batch = std::make_unique<nav::NAVInput>();
  EXPECT_TRUE(collector.readSlot(0, batch.get()));
  mouseEmulation(false);
  std::vector<uint16_t> stamps;
  for (uint32_t j = 0; j < batch->cbRead / kPrintLineBytes; ++j) {
    const uint8_t* line = batch->lines + size_t{j} * kPrintLineBytes;
    if (!nav::isFingerPresenceLine(line)) stamps.push_back(static_cast<uint16_t>(line[2] | line[3] << 8));
  }
  EXPECT_GE(stamps.size(), 2u);
  return stamps.size() >= 2 && stamps[0] < stamps[1];
}

// The swipe direction of a unit is the one set when the unit was set up; a
// change afterwards waits for the next set-up.
TEST_F(DriverService, TheSwipeDirectionIsTheOneOfTheUnitsSetUp) {
  EXPECT_TRUE(firstCollectedBatchInSensorOrder(*sim_, 1)) << "set up with direction 0";
}

class DriverServiceSwipingBackwards : public DriverService {
 protected:
  void prepareSensor() override { vutil::PersistentSetting("Zyn101", "SwipeDirection", 0).assign(1); }
};

TEST_F(DriverServiceSwipingBackwards, TheLinesOfABatchComeLastFirst) {
  EXPECT_FALSE(firstCollectedBatchInSensorOrder(*sim_, 0)) << "set up with direction 1";
}

// The emulation cancels a client's pending print as it takes the sensor, also
// while another thread holds the unit's lock longer than the service waits
// for it (here the test; the pump's own reads then wait for the lock).
class DriverServiceWithShortLockWaits : public DriverService {
 protected:
  void prepareSensor() override { vutil::PersistentSetting("zynsvc", "ClientLockWait", 0).assign(300); }
};

TEST_F(DriverServiceWithShortLockWaits, TheEmulationCancelsAPendingPrintWhoeverHoldsTheUnitLock) {
  sim_->setNavScript(std::make_shared<zyndriver::NavSwipeScript>());
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  ASSERT_EQ(read(0, 100, 0).status, kStatusPrintPending);
  for (int i = 0; i < 4000 && bus_->running() == 0; ++i) plat::Sleep(5);
  ASSERT_EQ(bus_->running(), 1) << "the print read runs on the device";
  const auto handler = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(handler);
  vutil::VLocker unitLock(handler->sensorMutex());
  ASSERT_TRUE(unitLock.lock(10000));
  mouseEmulation(true);
  // The pump stops the print-read thread right after it cancelled the print.
  for (int i = 0; i < 6000 && handler->bulkReadRunning(); ++i) plat::Sleep(5);
  ASSERT_FALSE(handler->bulkReadRunning());
  EXPECT_EQ(bus_->running(), 0) << "the pending print was cancelled";
  unitLock.unlock();
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{});
  mouseEmulation(false);
}

// A unit whose sensor cannot be opened (its configuration names no block for
// the chip) has a handler but no sensor: its requests answer -1 and a
// SendCommand keeps the reply room it asked for, capped at 1,024 bytes.
class DriverServiceWithoutASensor : public DriverService {
 protected:
  void prepareSensor() override {
    const auto file = root_ / "zyn101.txt";
    std::ofstream(file, std::ios::binary) << "46=10\r\n3 72\r\n39=\"x\"\r\n17=4\r\n";
    vutil::PersistentSetting("Zyn101", "Config", "").assign(file.string());
  }
};

TEST_F(DriverServiceWithoutASensor, ARequestForItAnswersFailedAndKeepsTheReplyRoom) {
  const auto handler = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(handler);
  ASSERT_EQ(handler->getSensor(), nullptr) << "the sensor did not open";
  struct Case {
    const char* what;
    uint32_t requestType;
    uint32_t replyLength;
    uint32_t expectedLength;
  };
  const Case cases[] = {
      {"send command", kSendCommand, 10, 10},
      {"send command, room above the field", kSendCommand, 5000, 1024},
      {"reset unit", kResetUnit, 7, 7},
      {"control code", kSendIOCTL, 7, 7},
  };
  for (const Case& c : cases) {
    auto box = std::make_unique<CommandBox>();
    box->unitNumber = 0;
    box->requestType = c.requestType;
    box->timeoutMS = 1000;
    const char text[] = "\x00\x00\x00\x00\x02\x00\x00";
    std::memcpy(box->command, text, 7);
    if (c.requestType == kSendIOCTL) {
      const uint32_t code = kIoctlResetDevice;
      std::memcpy(box->command, &code, 4);
    }
    box->commandLength = 7;
    box->replyLength = c.replyLength;
    ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered) << c.what;
    EXPECT_EQ(box->status, kStatusFailed) << c.what;
    EXPECT_EQ(box->replyLength, c.expectedLength) << c.what;
  }
}

// A client's sensor command with time-out 0 waits for no reply: to a sensor
// that does not answer it is answered at once, and the unit serves the next
// request.
TEST_F(DriverService, ACommandWithTimeOut0WaitsForNoReply) {
  auto send = [](uint32_t timeoutMs, int32_t* status) {
    auto box = std::make_unique<CommandBox>();
    box->unitNumber = 0;
    box->requestType = kSendCommand;
    box->timeoutMS = timeoutMs;
    const uint8_t getParam17[8] = {0, 0, 0, 0, kCmdGetParam, 0, 17, 0};
    std::memcpy(box->command, getParam17, sizeof getParam17);
    box->commandLength = sizeof getParam17;
    box->replyLength = 10;
    const CommandClient::Result result = CommandClient().transact(*box, 60000);
    *status = box->status;
    return result;
  };
  bus_->setFault(IOCTL_BULK_READ, zyndriver::Fault{true, 0, 0});  // the reply never comes
  int32_t status = 0;
  ASSERT_EQ(send(0, &status), CommandClient::Result::Answered) << "the command held the unit";
  EXPECT_EQ(status, kStatusSensorDisconnected);
  bus_->setFault(IOCTL_BULK_READ, zyndriver::Fault{});
  ASSERT_EQ(send(2000, &status), CommandClient::Result::Answered) << "the unit serves on";
  // The reply the sensor gave the first command may still come first.
  EXPECT_TRUE(status == kStatusSuccess || status == kStatusSequenceMismatch) << status;
}

// A resume configures every unit's sensor again from the configuration, also
// one that was opened without configuring it.
TEST_F(DriverService, AResumeConfiguresEveryUnitFromTheConfiguration) {
  auto request = [](uint32_t type, uint8_t skipConfigure = 0) {
    auto box = std::make_unique<CommandBox>();
    box->requestType = type;
    box->unitNumber = 0;
    box->data[1] = skipConfigure;
    EXPECT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
    return box->status;
  };
  const auto handler = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(handler);
  handler->withSensor([](Sensor& sensor) { sensor.close(); });
  ASSERT_EQ(request(kOpenUnit, 1), kStatusPrintReady);
  ASSERT_EQ(request(kGetSensorInfo), kStatusFailed) << "opened without its configuration";
  service_.state->handleSuspend();
  service_.state->handleResume();
  EXPECT_EQ(request(kGetSensorInfo), kStatusSuccess) << "configured by the resume";
}

// A finger that rests on the sensor while the emulation is switched off and
// on again is one touch: the new run goes on from the unit's finger, position
// and velocity of the run before, and reports no second finger-down; so also
// when the unit was unplugged and plugged in again between the runs.
TEST_F(DriverService, AFingerHeldFromOneEmulationRunIntoTheNextIsOneTouch) {
  for (const bool replug : {false, true}) {
    SCOPED_TRACE(replug ? "the unit plugged in again between the runs" : "the same unit");
    auto script = std::make_shared<zyndriver::NavSwipeScript>();
    zyndriver::NavSwipe arrive;  // the finger comes down, then rests
    arrive.idleBefore = 300;
    arrive.fingerLines = 100;
    arrive.idleAfter = 0;
    script->add(arrive);
    script->holdFinger();
    sim_->setNavScript(script);
    MouseReports mouse;
    mouseEmulation(true);
    ASSERT_TRUE(mouse.until([&] { return mouse.count(nav::kNavFingerDown) == 1; }));
    mouseEmulation(false);
    ASSERT_TRUE(mouse.until([&] { return mouse.count(nav::kNavAborted) == 1; }));
    if (replug) {
      ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
      for (int i = 0; i < 6000 && service_.state->getHandlerForUnit(0); ++i) plat::Sleep(5);
      ASSERT_EQ(service_.state->getHandlerForUnit(0), nullptr);
      bus_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
      ASSERT_TRUE(bus_);
      sim_ = zyndriver::SimulatedSwipeSensor::attach(bus_);
      sim_->setNavScript(script);
      service_.state->handleDeviceInsertion(path_);
      ASSERT_TRUE(service_.state->getHandlerForUnit(0));
    }
    // The next run reads the resting finger for a few batches before it lifts.
    const size_t secondRun = mouse.reports.size();
    mouseEmulation(true);
    ASSERT_TRUE(mouse.until([&] { return mouse.motionReports(secondRun) >= 2; }));
    script->releaseFinger();
    ASSERT_TRUE(mouse.until([&] { return mouse.count(nav::kNavFingerUp) == 1; }));
    mouseEmulation(false);
    ASSERT_TRUE(mouse.until([&] { return mouse.count(nav::kNavAborted) == 2; }));
    EXPECT_EQ(mouse.count(nav::kNavFingerDown, secondRun), 0) << "the touch goes on";
    EXPECT_EQ(mouse.count(nav::kNavFingerDown), 1);
    EXPECT_EQ(mouse.count(nav::kNavFingerUp), 1);
  }
}

// A CommandBox that cannot be made (here a smaller mapping of its name that
// another process holds) stops neither the service nor its units: their
// print reads are served.
class DriverServiceWithoutCommandBox : public DriverService {
 protected:
  void prepareSensor() override {
    taken_ = std::make_unique<vutil::VSharedMemory>(100, kCommandBoxName);
    ASSERT_TRUE(taken_->valid());
  }
  bool commandChannelWorks() const override { return false; }
  std::unique_ptr<vutil::VSharedMemory> taken_;
};

TEST_F(DriverServiceWithoutCommandBox, TheUnitsAreServedAllTheSame) {
  for (int i = 0; i < 6000 && !service_.state->getHandlerForUnit(0); ++i) plat::Sleep(5);
  ASSERT_TRUE(service_.state->getHandlerForUnit(0)) << "the units were set up";
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 100);
  sim_->setImage(image);
  std::vector<uint8_t> data;
  EXPECT_EQ(read(0, 100, 1, &data).status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
}

// The unit's print-request event has a name that another process keeps busy
// (it holds the state file of an object left under it locked). The service
// makes the event anew in the name's place, and a client's print read is
// served while the other process still holds the old one.
class DriverServiceWithABusyPrintRequestEvent : public DriverService {
 protected:
  void prepareSensor() override {
    const std::string bare = std::string(kBulkReadEventStem).substr(std::strlen("Global\\")) + "0";
    {
      const plat::Event left = vutil::createNamedEvent(std::string(kBulkReadEventStem) + "0");
      ASSERT_TRUE(left.Valid());
      busy_ = plat::testing::HoldStateFile(plat::runtime::GlobalFolder(), bare);
      ASSERT_GE(busy_, 0);
    }
    ASSERT_TRUE(plat::testing::LockBytes(busy_, 0, 1));
  }
  void TearDown() override {
    if (busy_ >= 0) close(busy_);
    DriverService::TearDown();
  }
  int busy_ = -1;
};

TEST_F(DriverServiceWithABusyPrintRequestEvent, TheUnitServesPrintsWhileALeftoverKeepsTheNameBusy) {
  ASSERT_TRUE(service_.state->getHandlerForUnit(0));
  request_ = vutil::createNamedEvent(std::string(kBulkReadEventStem) + "0");
  ASSERT_TRUE(request_.Valid());
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 100);
  sim_->setImage(image);
  std::vector<uint8_t> data;
  EXPECT_EQ(read(0, 100, 1, &data).status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
}

}  // namespace
}  // namespace zynsvc
