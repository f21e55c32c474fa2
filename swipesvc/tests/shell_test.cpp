#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "in_process_service.h"
#include "plat/service.h"
#include "service_shell.h"
#include "simulated_sensor.h"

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
    options.observer = [this](const plat::ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(m_);
      reports_.emplace_back(s.currentState, s.checkPoint);
      EXPECT_EQ(s.controlsAccepted, s.currentState == plat::kServiceStartPending ? 0u : 69u);
      EXPECT_EQ(s.serviceType, 272u);
    };
    service_.start([] { return static_cast<int>(SimulatedDevices::present().size()); }, options);
  }
  void TearDown() override {
    service_.stop();
    SimulatedDevices::unplug("shell-unit");
    Sensor::setCreator(nullptr);
  }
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
  for (auto [control, event] : controls) plat::PostServiceControl(control, event);
  service_.dispatcher.join();
  const std::vector<Report> expected = {
      {2, 1}, {2, 2}, {4, 3},
      {4, 2012}, {4, 2013}, {4, 2018}, {4, 2010}, {4, 2009}, {4, 2007}, {4, 2011}, {4, 2019},
      {3, 2001}, {3, 1000}, {1, 1001}};
  EXPECT_EQ(reports(), expected);
  EXPECT_FALSE(service_.shell->running());
  service_.shell->killService();  // runs once: nothing more is reported
  EXPECT_EQ(reports().size(), expected.size());
  EXPECT_EQ(service_.state->gAliveCounter.value(), 0u);
  EXPECT_EQ(service_.state->getHandlerForUnit(0), nullptr);
}

}  // namespace
}  // namespace zynsvc
