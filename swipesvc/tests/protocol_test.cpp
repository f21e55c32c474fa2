/*
 * Tests the service's protocol tables, the sensor-info record and device-broadcast parsing.
 * requestName and clientControlCodeAllowed are checked with lookup tables of codes. fillSensorInfo
 * writes a 1220-byte record from a SimulatedSensor that was opened after SimulatedDevices::plug,
 * at fixed offsets, and stops at the first value it cannot get. The record is prefilled with 0xCC,
 * so untouched bytes show where filling stopped. parseBroadcast reads interface and handle
 * broadcasts built by helpers, and refuses any whose size word and contents disagree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "protocol.h"
#include "sensor_info.h"
#include "simulated_sensor.h"

namespace zynsvc {
namespace {

TEST(Protocol, RequestNamesForTraces) {
  struct Case { uint32_t code; const char* name; };
  // Codes 11 and 15 fall between or beyond the named ones, and 0xFFFFFFFF checks that a huge code
  // also gives "Unknown".
  const Case cases[] = {{0, "SendCommand"}, {2, "EnumerateUnits"}, {10, "RemoveNotificationClient"},
                        {11, "Unknown"}, {14, "RmvTTAListener"}, {15, "Unknown"}, {0xFFFFFFFF, "Unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(requestName(c.code), c.name) << c.code;
}

TEST(Protocol, ClientControlCodesComeFromAnAllowList) {
  struct Case { uint32_t code; bool allowed; };
  // Close neighbours of allowed codes are refused, so the allow-list matches exact codes, not a
  // range or mask.
  const Case cases[] = {{0x222400, true}, {0x222404, true}, {0x22201C, true}, {0x222000, false},
                        {0x22200D, false}, {0x222071, false}, {0, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) EXPECT_EQ(clientControlCodeAllowed(c.code), c.allowed) << std::hex << c.code;
}

TEST(SensorInfoRecord, FilledFromTheSensorAtItsOffsets) {
  SimulatedDevices::plug("info-device");
  SimulatedSensor sensor(nullptr, "zynusb.DLL", "Ostrel Sensor", "info-device");
  int32_t status = 0;
  ASSERT_TRUE(sensor.open(&status, 0, false, false));
  uint8_t record[1220];
  // 0xCC marks every byte that fillSensorInfo leaves untouched.
  std::memset(record, 0xCC, sizeof record);
  ASSERT_TRUE(fillSensorInfo(sensor, record));
  // Reads a little-endian 16-bit word: bytes 0x01, 0x00 give 1.
  auto word = [&](size_t at) { return uint16_t(record[at] | record[at + 1] << 8); };
  EXPECT_EQ(word(0), 1);   // firmware major
  EXPECT_EQ(word(4), 3);   // build
  EXPECT_EQ(word(10), 1);  // sensor id
  // Parameters start at offset 16, two bytes each, so parameter 5 sits at offset 26.
  EXPECT_EQ(word(16 + 2 * 5), 15);  // parameter 5
  EXPECT_EQ(record[260], 1);
  EXPECT_EQ(word(382), 8 | 9 << 8);  // configuration reply bytes 8-9
  EXPECT_STREQ(reinterpret_cast<char*>(record + 412), "info-device");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 668), "ZYN101 (simulated)");
  EXPECT_EQ(record[1219], 0xCC);  // not written
  SimulatedDevices::unplug("info-device");
  // After the unplug the same opened sensor yields no configuration reply, so the fill fails.
  EXPECT_FALSE(fillSensorInfo(sensor, record));  // no configuration reply from a removed sensor
}

// A sensor that holds no saved parameters (not configured).
class UnconfiguredSensor : public SimulatedSensor {
 public:
  using SimulatedSensor::SimulatedSensor;
  // Failing here makes fillSensorInfo stop at offset 16, where the parameters would begin.
  bool allSavedParameters(int16_t[122], uint8_t[122]) override { return false; }
};

// Filling stops at the first value that cannot be had: what was filled
// before it stays, nothing after it is written.
TEST(SensorInfoRecord, AFailedFillKeepsWhatItFilledBefore) {
  SimulatedDevices::plug("info-device");
  SimulatedSensor removed(nullptr, "zynusb.DLL", "Ostrel Sensor", "info-device");
  UnconfiguredSensor unconfigured(nullptr, "zynusb.DLL", "Ostrel Sensor", "info-device");
  int32_t status = 0;
  ASSERT_TRUE(removed.open(&status, 0, false, false));
  ASSERT_TRUE(unconfigured.open(&status, 0, false, false));
  // Both sensors open while the device is present; after the unplug, the plain one fails only at
  // the configuration reply.
  SimulatedDevices::unplug("info-device");  // no configuration reply from a removed sensor
  struct Case { const char* what; Sensor* sensor; size_t filled; };
  // filled is the offset of the first byte left unwritten: 16 when the parameters fail, 382 when
  // the configuration reply fails.
  const Case cases[] = {{"not configured", &unconfigured, 16}, {"no configuration reply", &removed, 382}};
  for (const Case& c : cases) {
    uint8_t record[1220];
    std::memset(record, 0xCC, sizeof record);
    EXPECT_FALSE(fillSensorInfo(*c.sensor, record)) << c.what;
    auto word = [&](size_t at) { return uint16_t(record[at] | record[at + 1] << 8); };
    EXPECT_EQ(word(0), 1) << c.what;   // firmware major
    EXPECT_EQ(word(6), 1) << c.what;   // update major
    EXPECT_EQ(word(10), 1) << c.what;  // sensor id
    EXPECT_EQ(word(14), 1) << c.what;  // chip type
    // Parameters exist only when filling got past them.
    if (c.filled > 16) {
      EXPECT_EQ(word(16 + 2 * 5), 15) << c.what;  // parameter 5
    }
    // From filled to the end, every byte must still be 0xCC.
    EXPECT_TRUE(std::all_of(record + c.filled, std::end(record), [](uint8_t b) { return b == 0xCC; })) << c.what;
  }
}

}  // namespace
}  // namespace zynsvc

#include "device_broadcast.h"

namespace zynsvc {
namespace {

TEST(DeviceBroadcast, WellFormedBroadcastsAreRead) {
  const auto sensor = parseBroadcast(interfaceBroadcast("\\\\?\\usb#zyn101#5"));
  ASSERT_TRUE(sensor);
  EXPECT_EQ(sensor->deviceType, kDeviceTypeInterface);
  EXPECT_TRUE(sensor->sensorClass);
  EXPECT_EQ(sensor->deviceName, "\\\\?\\usb#zyn101#5");
  Guid other = kSensorInterfaceClass;
  // Flipping one bit of the GUID's last byte makes it another interface class, so sensorClass
  // turns false.
  other[15] ^= 1;
  EXPECT_FALSE(parseBroadcast(interfaceBroadcast("x", other))->sensorClass);
  const auto handle = parseBroadcast(handleBroadcast(0x1234567890ULL));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->deviceType, kDeviceTypeHandle);
  EXPECT_EQ(handle->handle, 0x1234567890ULL);
}

TEST(DeviceBroadcast, MalformedBroadcastsAreRefused) {
  struct Case { const char* what; std::vector<uint8_t> bytes; };
  std::vector<uint8_t> unterminated = interfaceBroadcast("abc");
  unterminated.resize(unterminated.size() - 2);
  const uint32_t size = static_cast<uint32_t>(unterminated.size());
  // Drops the name's last two bytes and rewrites the 4-byte size word to match, so only the
  // missing end is at fault.
  std::memcpy(unterminated.data(), &size, 4);
  std::vector<uint8_t> sizeTooLarge = interfaceBroadcast("abc");
  sizeTooLarge[0] = 200;
  std::vector<uint8_t> sizeTooSmall = interfaceBroadcast("abc");
  sizeTooSmall[0] = 3;
  std::vector<uint8_t> shortHandle = handleBroadcast(7);
  // A size of 20 leaves too little room for the handle.
  shortHandle[0] = 20;
  std::vector<uint8_t> oddName = interfaceBroadcast("ab");
  // A byte past the size word's end is ignored, and the name still reads "ab".
  oddName.push_back(0x41);  // the size word still says where it ends
  const Case cases[] = {
      {"empty", {}},
      {"eleven bytes", std::vector<uint8_t>(11, 0)},
      {"name without its end", unterminated},
      {"size beyond the data", sizeTooLarge},
      {"size below the header", sizeTooSmall},
      {"handle broadcast too short", shortHandle},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseBroadcast(c.bytes)) << c.what;
  EXPECT_EQ(parseBroadcast(oddName)->deviceName, "ab");
}

}  // namespace
}  // namespace zynsvc
