#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "command_client.h"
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
    state_ = std::make_unique<ServiceState>();
    state_->unitCounter = [] { return static_cast<int>(SimulatedDevices::present().size()); };
    ++state_->gAliveCounter;
    shell_ = std::make_unique<ServiceShell>(*state_);
    plat::ServiceOptions options;
    options.name = kServiceName;
    options.handleSignals = false;
    options.observer = [this](const plat::ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(m_);
      reports_.emplace_back(s.currentState, s.checkPoint);
      EXPECT_EQ(s.controlsAccepted, s.currentState == plat::kServiceStartPending ? 0u : 69u);
      EXPECT_EQ(s.serviceType, 272u);
    };
    dispatcher_ = std::thread([this, options] {
      plat::RunServiceDispatcher(options, [this](const std::vector<std::string>&) { shell_->serviceMain(); });
    });
    auto box = std::make_unique<CommandBox>();
    box->requestType = kEnumerateUnits;
    ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
  }
  void TearDown() override {
    plat::PostServiceControl(plat::kControlStop);
    if (dispatcher_.joinable()) dispatcher_.join();
    shell_.reset();
    state_.reset();
    SimulatedDevices::unplug("shell-unit");
    Sensor::setCreator(nullptr);
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }

  std::unique_ptr<ServiceState> state_;
  std::unique_ptr<ServiceShell> shell_;
  std::thread dispatcher_;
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
  dispatcher_.join();
  const std::vector<Report> expected = {
      {2, 1}, {2, 2}, {4, 3},
      {4, 2012}, {4, 2013}, {4, 2018}, {4, 2010}, {4, 2009}, {4, 2007}, {4, 2011}, {4, 2019},
      {3, 2001}, {3, 1000}, {1, 1001}};
  EXPECT_EQ(reports(), expected);
  EXPECT_FALSE(shell_->running());
  shell_->killService();  // runs once: nothing more is reported
  EXPECT_EQ(reports().size(), expected.size());
  EXPECT_EQ(state_->gAliveCounter.value(), 0u);
  EXPECT_EQ(state_->getHandlerForUnit(0), nullptr);
}

}  // namespace
}  // namespace zynsvc
