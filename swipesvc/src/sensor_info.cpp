/*
 * Builds a packed SensorInfo record locally from the sensor's firmware, id, saved-parameter,
 * configuration, name, ISP-mode and baseline queries, then copies it to the caller's buffer. When
 * a step fails, only the fields before that step are written.
 */
#include "sensor_info.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace zynsvc {

namespace {
// Zeroes the whole field and copies at most 255 bytes, so the text always ends with a zero, even
// when cut short.
void copyText(char (&to)[256], const std::string& from) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, from.data(), std::min(from.size(), sizeof to - 1));
}
// Reads little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t Word16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
}  // namespace

// Filling stops at the first value that cannot be had; what was filled
// before it is written.
bool fillSensorInfo(Sensor& sensor, uint8_t* out) {
  SensorInfo info{};
  bool isp = false;
  sensor.firmwareVersion(isp, info.firmwareMajor, info.firmwareMinor, info.firmwareBuild);
  bool updateNeeded = false;
  info.flashBased = sensor.firmwareUpdateInfo(info.updateMajor, info.updateMinor, updateNeeded) ? 1 : 0;
  info.updateNeeded = updateNeeded ? 1 : 0;
  info.sensorId = sensor.sensorId();
  info.flexTapeSubId = sensor.flexTapeSubId();
  info.chipType = sensor.chipType();
  if (!sensor.allSavedParameters(info.parameterValues, info.parameterFlags)) {
    std::memcpy(out, &info, offsetof(SensorInfo, parameterValues));
    return false;
  }
  uint8_t reply[38] = {};
  // A nonzero word at reply offset 6 counts as a failed reply.
  if (!sensor.getConfiguration(reply) || Word16(reply + 6) != 0) {
    std::memcpy(out, &info, offsetof(SensorInfo, configWord));
    return false;
  }
  info.configWord = Word16(reply + 8);
  for (int i = 0; i < 7; ++i) {
    // Pair i reads bytes 10+4i and 12+4i; pair 6 ends at byte 37, the reply's last byte.
    info.configPairs[i][0] = Word16(reply + 10 + 4 * i);
    info.configPairs[i][1] = Word16(reply + 12 + 4 * i);
  }
  const std::string device = sensor.deviceName();
  copyText(info.deviceName, device.empty() ? sensor.familyName() : device);
  copyText(info.modelName, sensor.modelName());
  info.ispMode = sensor.ispMode() ? 1 : 0;
  sensor.copyBaseline(1, info.baseline);
  std::memcpy(out, &info, sizeof info - 1);  // the last byte is not written
  return true;
}

}  // namespace zynsvc
