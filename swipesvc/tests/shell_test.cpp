/*
 * Tests for a service shell run in this process under the platform's dispatcher, each driving it
 * through `testing::InProcessService` and posted service controls. `Shell` records every status
 * report through the options' observer and compares the whole sequence after a fixed run of
 * controls ends with a shutdown. `ShellTeardown` makes every sensor the service opens a `Spy`, so
 * each close can check whether any unit still emulates a mouse; the test then reads the sensor
 * map. `ShellDeviceEvents` traces to a file and checks where the device-event lines fall relative
 * to the unit count and the `KillService` line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_process_service.h"
#include "notifications.h"
#include "plat/service.h"
#include "sensor_handler.h"
#include "service_shell.h"
#include "simulated_sensor.h"
#include "test_support.h"
#include "vutil/vtrace.h"

namespace zynsvc {
namespace {

using Report = std::pair<uint32_t, uint32_t>;  // state, check point

// The shell under the platform's dispatcher in this process, recording every report.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedSensor::install();
    SimulatedDevices::plug("shell-unit");
    plat::ServiceOptions options;
    // The observer appends while `reports()` may read from the test thread, so both take `m_`.
    options.observer = [this](const plat::ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(m_);
      reports_.emplace_back(s.currentState, s.checkPoint);
      EXPECT_EQ(s.controlsAccepted, s.currentState == plat::kServiceStartPending ? 0u : 69u);
      EXPECT_EQ(s.serviceType, 272u);
    };
    // The unit counter returns the number of simulated devices present, which is one here after
    // the plug above.
    service_.start([] { return static_cast<int>(SimulatedDevices::present().size()); }, options);
  }
  void TearDown() override {
    service_.stop();
    SimulatedDevices::unplug("shell-unit");
    Sensor::setCreator(nullptr);
  }
  // Returns a copy taken under the lock, so callers compare a stable snapshot.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }

  testing::InProcessService service_;
  std::mutex m_;
  std::vector<Report> reports_;
};

TEST_F(Shell, ReportsFollowTheStartControlsAndTeardownInOrder) {
  const std::pair<uint32_t, uint32_t> controls[] = {
      {plat::kControlDeviceEvent, 0x8000}, {plat::kControlDeviceEvent, 0x8004},
      {plat::kControlDeviceEvent, 0x9999}, {plat::kControlPowerEvent, 4},
      {plat::kControlPowerEvent, 7},       {plat::kControlPowerEvent, 18},
      {plat::kControlPowerEvent, 77},      {42, 0},
      {plat::kControlShutdown, 0},
  };
  // Controls are posted in array order, with the unknown control 42 and `0x9999` among them and
  // shutdown last.
  for (auto [control, event] : controls) plat::PostServiceControl(control, event);
  // The run ends with the shutdown, so joining the dispatcher makes every report available before
  // the comparison.
  service_.dispatcher.join();
  // Three start reports with checkpoints 1, 2 and 3, then one report for each of the eight
  // controls before shutdown, the unknown ones included, then three teardown reports: 3 + 8 + 3 =
  // 14.
  const std::vector<Report> expected = {
      {2, 1}, {2, 2}, {4, 3},
      {4, 2012}, {4, 2013}, {4, 2018}, {4, 2010}, {4, 2009}, {4, 2007}, {4, 2011}, {4, 2019},
      {3, 2001}, {3, 1000}, {1, 1001}};
  EXPECT_EQ(reports(), expected);
  EXPECT_FALSE(service_.shell->running());
  // A second `killService` after the shutdown must add no report, so the count stays at 14.
  service_.shell->killService();  // runs once: nothing more is reported
  EXPECT_EQ(reports().size(), expected.size());
  EXPECT_EQ(service_.state->gAliveCounter.value(), 0u);
  EXPECT_EQ(service_.state->getHandlerForUnit(0), nullptr);
}

// A stop while two units emulate a mouse: every unit's emulation is stopped
// before the first unit goes, and the sensor map keeps the units, closed.
class ShellTeardown : public ::testing::Test {
 protected:
  // Whether another unit still emulated while a unit's sensor was closed.
  struct Watch {
    // Closes are counted only after the test sets this, so closes before emulation starts are not
    // checked.
    std::atomic<bool> armed{false};
    std::atomic<bool> emulatingAtAClose{false};
    std::atomic<int> closes{0};
    // The handlers each close inspects; a unit closing still sees itself in this list.
    std::vector<std::shared_ptr<ServiceSensorHandler>> units;
  };
  class Spy : public SimulatedSensor {
   public:
    Spy(Watch& watch, zynsvc_SensorGroup* group, const std::string& library, const std::string& deviceClass,
        const std::string& device)
        : SimulatedSensor(group, library, deviceClass, device), watch_(watch) {}
    // Every watched unit is checked before the base close runs.
    bool close() override {
      if (watch_.armed) {
        ++watch_.closes;
        for (const auto& unit : watch_.units)
          if (unit->mouseEmulationRunning()) watch_.emulatingAtAClose = true;
      }
      return SimulatedSensor::close();
    }

   private:
    Watch& watch_;
  };

  void SetUp() override {
    // Every sensor the service creates becomes a `Spy` sharing `watch_`. The trailing int is
    // ignored.
    Sensor::setCreator([this](zynsvc_SensorGroup* group, const std::string& library, const std::string& deviceClass,
                              const std::string& device, int) -> Sensor* {
      return new Spy(watch_, group, library, deviceClass, device);
    });
    for (const char* device : kDevices) ASSERT_TRUE(SimulatedDevices::plug(device));
    service_.start([] { return static_cast<int>(SimulatedDevices::present().size()); });
  }
  void TearDown() override {
    // Releases the test's handler references before the service stops.
    watch_.units.clear();
    service_.stop();
    for (const char* device : kDevices) SimulatedDevices::unplug(device);
    Sensor::setCreator(nullptr);
  }

  static constexpr const char* kDevices[] = {"teardown-unit0", "teardown-unit1"};
  // Declared before `service_`, so it is destroyed after it, and the `Spy` references to it
  // outlive the service.
  Watch watch_;
  testing::InProcessService service_;
};

TEST_F(ShellTeardown, EveryEmulationStopsBeforeTheFirstUnitGoesAndTheMapKeepsTheUnitsClosed) {
  for (uint32_t unit = 0; unit < 2; ++unit) {
    const std::shared_ptr<ServiceSensorHandler> handler = service_.state->getHandlerForUnit(unit);
    ASSERT_TRUE(handler) << unit;
    handler->startMouseEmulation(false);
    ASSERT_TRUE(handler->mouseEmulationRunning()) << unit;
    watch_.units.push_back(handler);
  }
  // Armed only once both units emulate, so the two closes from the stop are the ones judged.
  watch_.armed = true;
  plat::PostServiceControl(plat::kControlStop);
  service_.dispatcher.join();
  EXPECT_EQ(watch_.closes.load(), 2) << "both units' sensors were closed";
  EXPECT_FALSE(watch_.emulatingAtAClose.load()) << "a unit still emulated while another one went";

  // The stop closed the units and notified their removal; the map shows them closed.
  SensorMap map;
  service_.state->sensorMap.copy(&map);
  // After the stop the map reports `unitsAvailable` as -1.
  EXPECT_EQ(map.unitsAvailable, -1);
  for (int unit = 0; unit < 8; ++unit) {
    // Units 0 and 1 keep their numbers after closing, and the remaining six slots stay -1.
    EXPECT_EQ(map.units[unit].unitNumber, unit < 2 ? unit : -1) << unit;
    EXPECT_EQ(map.units[unit].open, 0) << unit;
  }
}

// The machine's device events are watched before the units are counted, so
// that a sensor plugged while the service starts is either counted or heard
// of; the watch ends with the teardown.
using ShellDeviceEvents = vutil::testing::PrivateRoot;
TEST_F(ShellDeviceEvents, AreWatchedBeforeTheUnitsAreCountedAndUntilTheTeardown) {
  const std::filesystem::path file = root_ / "trace.out";
  vutil::testing::traceToFile(file, vutil::kChPower | vutil::kChService);
  // The line of the trace so far that holds `text` (-1: none).
  const auto lineOf = [&](const std::string& text) {
    std::ifstream in(file);
    int index = 0;
    for (std::string line; std::getline(in, line); ++index)
      if (line.find(text) != std::string::npos) return index;
    return -1;
  };
  SimulatedSensor::install();
  std::atomic<int> watchedWhenCounted{-1};
  plat::Event counted = plat::Event::Create("", true, false);
  plat::ServiceOptions options;
  // The running service's first report waits until the units were counted.
  options.observer = [&](const plat::ServiceStatus& s) {
    // Holds the running report with checkpoint 3 until the counter has run, waiting at most 10000.
    if (s.currentState == plat::kServiceRunning && s.checkPoint == 3) plat::Wait(counted, 10000);
  };
  testing::InProcessService service;
  service.start(
      [&] {
        // Only the first count is recorded: 1 if a "device events" line was already traced,
        // otherwise 0.
        if (watchedWhenCounted < 0) watchedWhenCounted = lineOf("device events") >= 0 ? 1 : 0;
        // Releases the observer that is waiting at checkpoint 3.
        counted.Set();
        return 0;
      },
      options);
  service.stop();
  vutil::deleteGlobal();
  Sensor::setCreator(nullptr);
  EXPECT_EQ(watchedWhenCounted.load(), 1) << "the units were counted before the device events were watched";
  const int teardown = lineOf("KillService");
  ASSERT_GE(teardown, 0);
  // The end of the device-event watch must be traced after `KillService`. On failure, the whole
  // trace file is printed.
  EXPECT_GT(lineOf("events no longer watched"), teardown) << [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
}

}  // namespace
}  // namespace zynsvc
