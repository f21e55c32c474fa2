#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/clock.h"
#include "protocol.h"
#include "service_state.h"
#include "simulated_sensor.h"
#include "test_support.h"

namespace zynsvc {
namespace {

struct Devices {
  explicit Devices(int n) {
    for (int i = 0; i < n; ++i) SimulatedDevices::plug("dev" + std::to_string(i));
    SimulatedSensor::install();
  }
  ~Devices() {
    for (const auto& d : SimulatedDevices::present()) SimulatedDevices::unplug(d);
    Sensor::setCreator(nullptr);
  }
};

TEST(SensorFactory, StatusesByFamilyUnitsAndName) {
  Devices devices(2);
  zynsvc_SensorGroup group;
  struct Case { const char* device; int skip; uint32_t flags; int32_t status; bool built; };
  const Case cases[] = {
      {"", 0, 254, kStatusPrintReady, true},
      {"", 1, 254, kStatusPrintReady, true},
      {"", 2, 254, kStatusNoSensor, false},
      {"", 0, 0x1, kStatusNoSensor, false},
      {"dev1", 5, 254, kStatusPrintReady, true},
      {"gone", 0, 254, kStatusSensorDisconnected, false},
  };
  for (const Case& c : cases) {
    int32_t status = 0;
    std::unique_ptr<Sensor> sensor(
        Sensor::factory(&group, &status, "zynusb.DLL", "Ostrel Sensor", c.device, c.skip, c.flags, false, false));
    EXPECT_EQ(sensor != nullptr, c.built) << c.device << "/" << c.skip;
    EXPECT_EQ(status, c.status) << c.device << "/" << c.skip;
    if (sensor) {
      EXPECT_EQ(group.references(), 2u) << "the creator's and the sensor's";
      EXPECT_EQ(group.count(), 1);
    }
  }
  EXPECT_EQ(group.references(), 1u);
  EXPECT_EQ(group.count(), 0);
}

// A sensor tells the trace how it joins its group, step by step.
using SensorTrace = vutil::testing::PrivateRoot;
TEST_F(SensorTrace, ASensorTracesJoiningItsGroup) {
  Devices devices(1);
  const std::filesystem::path file = root_ / "trace.out";
  vutil::testing::traceToFile(file, vutil::kChSensor);
  zynsvc_SensorGroup group;
  int32_t status = 0;
  std::unique_ptr<Sensor> sensor(
      Sensor::factory(&group, &status, "zynusb.DLL", "Ostrel Sensor", "dev0", 0, 254, false, false));
  ASSERT_TRUE(sensor);
  vutil::deleteGlobal();
  std::ifstream in(file);
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Sensor::Sensor(", 0) == 0) steps.push_back(line.substr(line.find(')') + 2));
  const std::vector<std::string> expected = {"addref'd  sensor group", "adding sensor to sensor group",
                                             "added sensor to sensor group"};
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].rfind(expected[i], 0), 0u) << steps[i];
}

TEST(SensorGroup, ADynamicGroupGoesWithItsLastReferenceAStaticOneStays) {
  Devices devices(1);
  vutil::testing::DebugLines debug;
  // Static: released to 0 and beyond, it stays, and the caller's pointer too.
  zynsvc_SensorGroup fixed;
  zynsvc_SensorGroup* fixedPointer = &fixed;
  fixed.release(&fixedPointer);
  fixed.release(&fixedPointer);
  EXPECT_EQ(fixed.references(), 0u);
  EXPECT_EQ(fixedPointer, &fixed);
  EXPECT_FALSE(debug.contains("m_refcount > 0"));
  // Without a reference, adding or removing a sensor is a fault the trace tells.
  Sensor* stray = nullptr;
  fixed.add(stray);
  EXPECT_TRUE(debug.contains("[* Assert *] condition [m_refcount > 0] not met"));
  EXPECT_EQ(fixed.count(), 1);
  fixed.remove(stray);
  EXPECT_EQ(fixed.count(), 0);

  // Dynamic: the creator lets go first; the group lives on while its sensor
  // does and goes with it.
  auto* dynamic = new zynsvc_SensorGroup(true);
  int32_t status = 0;
  std::unique_ptr<Sensor> sensor(
      Sensor::factory(dynamic, &status, "zynusb.DLL", "Ostrel Sensor", "dev0", 0, 254, false, false));
  ASSERT_TRUE(sensor);
  zynsvc_SensorGroup* creator = dynamic;
  dynamic->release(&creator);
  EXPECT_EQ(creator, dynamic) << "the sensor still holds it";
  EXPECT_EQ(dynamic->references(), 1u);
  EXPECT_FALSE(debug.contains("group deleted"));
  sensor.reset();  // AddressSanitizer sees a group used after it went
  EXPECT_TRUE(debug.contains("last reference, group deleted"));

  auto* alone = new zynsvc_SensorGroup(true);
  zynsvc_SensorGroup* pointer = alone;
  alone->release(&pointer);
  EXPECT_EQ(pointer, nullptr) << "the caller's pointer is cleared";
}

TEST(SensorGate, ClosedForBusinessRefusesAndWaitsForCallsInProgress) {
  Devices devices(1);
  SimulatedSensor sensor(nullptr, "zynusb.DLL", "Ostrel Sensor", "dev0");
  int32_t status;
  ASSERT_TRUE(sensor.open(&status, 0, false, false));
  EXPECT_TRUE(sensor.ping());
  EXPECT_TRUE(sensor.abortPrintAcquisition());

  // A busy command inside the sensor is cut short by the close.
  std::atomic<int32_t> busyStatus{0};
  std::thread busy([&] {
    vutil::VCounterGuard inside(sensor.callsInProgress());
    uint8_t command[5] = {kDelayCommand, 0x60, 0xEA, 0, 0};  // 60 s
    uint32_t length = 0;
    busyStatus = sensor.sendCommandGetReply(command, 5, nullptr, 0, &length, 0);
  });
  while (sensor.callsInProgress() == 0) plat::Sleep(1);
  sensor.closeForBusiness();
  busy.join();
  EXPECT_EQ(busyStatus.load(), kStatusPrintErrorUnknown);
  EXPECT_FALSE(sensor.ping());
  EXPECT_FALSE(sensor.abortPrintAcquisition());
}

TEST(SensorBaseline, AveragesEachColumnOverTheLines) {
  Devices devices(1);
  SimulatedSensor sensor(nullptr, "zynusb.DLL", "Ostrel Sensor", "dev0");
  int32_t status;
  ASSERT_TRUE(sensor.open(&status, 0, false, false));
  uint8_t baseline[kBaselineBytes];
  ASSERT_EQ(sensor.readBaseline(4, baseline, 0), kStatusSuccess);
  // Lines 0-3 carry (line * 7 + column * 3) & 0xFF from column 4 on.
  for (uint32_t c : {4u, 100u, 291u}) {
    uint32_t sum = 0;
    for (uint32_t line = 0; line < 4; ++line) sum += (line * 7 + c * 3) & 0xFF;
    EXPECT_EQ(baseline[c], sum / 4) << c;
  }
  SimulatedDevices::unplug("dev0");
  EXPECT_EQ(sensor.readBaseline(4, baseline, 0), static_cast<int32_t>(0xFFFFFFFF));
  // A read of no lines fails without dividing by 0; the destination's first
  // eight bytes are cleared first, as for every read.
  std::fill(std::begin(baseline), std::end(baseline), uint8_t{0xAA});
  EXPECT_EQ(sensor.readBaseline(0, baseline, 0), static_cast<int32_t>(0xFFFFFFFF));
  for (uint32_t c = 0; c < 10; ++c) EXPECT_EQ(baseline[c], c < 8 ? 0 : 0xAA) << c;
}

class ServiceSettings : public vutil::testing::PrivateRoot {};

// The finger poll waits a positive number of milliseconds between its
// rounds: 0 would poll without a pause, a negative number (a wait of weeks,
// or for ever) would never poll.
TEST_F(ServiceSettings, TheFingerPollIntervalIsAPositiveNumberOfMilliseconds) {
  struct Case { bool stored; int32_t value; uint32_t interval; };
  const Case cases[] = {{false, 0, 200}, {true, 50, 50}, {true, 1, 1}, {true, 0, 200}, {true, -1, 200}, {true, -5000, 200}};
  for (const Case& c : cases) {
    plat::RegistryKey key(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynsvc");
    if (c.stored)
      key.SetDword("TTAPollInterval", static_cast<uint32_t>(c.value));
    else
      key.DeleteValue("TTAPollInterval");
    EXPECT_EQ(ServiceState::readTTAPollInterval(), c.interval) << (c.stored ? std::to_string(c.value) : "absent");
  }
}

}  // namespace
}  // namespace zynsvc
