// A simulated swipe sensor plugged on the simulated bus for one test, under a
// path named after the test, in a settings root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc::testing {

class SimulatedUnit : public vutil::testing::PrivateRoot {
 protected:
  explicit SimulatedUnit(const char* stem) : stem_(stem) {}
  void SetUp() override {
    PrivateRoot::SetUp();
    path_ = std::string("\\\\?\\zynsim#") + stem_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    bus_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    ASSERT_TRUE(bus_);
    sim_ = zyndriver::SimulatedSwipeSensor::attach(bus_);
  }
  void TearDown() override {
    plat::SimulatedBus::Unplug(path_);
    PrivateRoot::TearDown();
  }

  std::string stem_;
  std::string path_;
  std::shared_ptr<zyndriver::SimulatedDriver> bus_;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim_;
};

}  // namespace zynsvc::testing
