// The service with the swipe-sensor driver in this process: units found
// through the transport on the simulated bus, a print read through the
// unit's bulk-read mailbox, and a sensor unplugged while its read is pending.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "command_client.h"
#include "nav_mail.h"
#include "sensor_handler.h"
#include "device_broadcast.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/service.h"
#include "service_shell.h"
#include "test_support.h"
#include "vutil/vshared.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"
#include "driver_service_fixture.h"

namespace zynsvc {
namespace {

using testing::DriverService;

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
  auto settings = [](bool on) {
    auto box = std::make_unique<CommandBox>();
    box->requestType = kSetMouseEmulationSettings;
    const uint32_t record[7] = {on ? 0x10000u : 0u, 100, 200, 100, 250, 100, 0};
    std::memcpy(box->data, record, sizeof record);
    EXPECT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
    EXPECT_EQ(box->status, kStatusSuccess);
  };
  nav::NavReportReader reader;
  std::vector<nav::NAVReport> reports;
  auto count = [&](uint16_t code) {
    int n = 0;
    for (const auto& r : reports)
      for (const auto& e : r.events) {
        n += e.code == code;
        if (e.code == nav::kNavEnd) break;
      }
    return n;
  };
  settings(true);
  for (int i = 0; i < 3000 && (script->pendingLines() > 0 || count(nav::kNavFingerUp) == 0); ++i) {
    for (const auto& r : reader.take()) reports.push_back(r);
    plat::Sleep(20);
  }
  EXPECT_EQ(count(nav::kNavStarted), 1);
  // (A loaded machine may drop a batch: a pointer wants fresh motion, not a backlog.)
  EXPECT_GE(count(nav::kNavFingerUp), 1) << "the swipes came out of the mouse mail box";
  EXPECT_LE(count(nav::kNavFingerUp), 2);
  ASSERT_TRUE(service_.state->getHandlerForUnit(0));
  EXPECT_TRUE(service_.state->getHandlerForUnit(0)->mouseEmulationRunning());
  // A client's print request is answered at once meanwhile: the sensor is busy.
  EXPECT_TRUE(service_.state->getHandlerForUnit(0)->bulkReadRunning());
  EXPECT_EQ(read(0, 100, 1, nullptr).status, kStatusSensorBusy);

  settings(false);
  for (int i = 0; i < 3000 && count(nav::kNavAborted) == 0; ++i) {
    for (const auto& r : reader.take()) reports.push_back(r);
    plat::Sleep(20);
  }
  EXPECT_EQ(count(nav::kNavAborted), 1);
  for (int i = 0; i < 3000 && !service_.state->getHandlerForUnit(0)->bulkReadRunning(); ++i) plat::Sleep(5);
  // Client print reads work again.
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 100);
  sim_->setImage(image);
  std::vector<uint8_t> data;
  const BulkReadHeader done = read(0, 100, 1, &data);
  EXPECT_EQ(done.status, kStatusPrintReady);
  EXPECT_TRUE(data == zyndriver::printLines(image, 100, 1.0));
}

}  // namespace
}  // namespace zynsvc
