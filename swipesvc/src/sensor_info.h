// The 1,220-byte SensorInfo record that GetSensorInfo answers (and the sensor
// map holds per unit), filled from a unit's sensor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensor.h"

namespace zynsvc {

#pragma pack(push, 1)
struct SensorInfo {
  uint16_t firmwareMajor, firmwareMinor, firmwareBuild;
  uint16_t updateMajor, updateMinor;
  uint16_t sensorId;
  uint16_t flexTapeSubId;
  uint16_t chipType;
  int16_t parameterValues[122];
  uint8_t parameterFlags[122];
  uint16_t configWord;
  uint16_t configPairs[7][2];
  char deviceName[256];
  char modelName[256];
  uint8_t flashBased;
  uint8_t ispMode;
  uint8_t updateNeeded;
  uint8_t baseline[292];
  uint8_t unused;
};
#pragma pack(pop)

static_assert(sizeof(SensorInfo) == 1220);
static_assert(offsetof(SensorInfo, parameterValues) == 16);
static_assert(offsetof(SensorInfo, parameterFlags) == 260);
static_assert(offsetof(SensorInfo, configWord) == 382);
static_assert(offsetof(SensorInfo, configPairs) == 384);
static_assert(offsetof(SensorInfo, deviceName) == 412);
static_assert(offsetof(SensorInfo, modelName) == 668);
static_assert(offsetof(SensorInfo, flashBased) == 924);
static_assert(offsetof(SensorInfo, baseline) == 927);

// Fills the record at `out`; false when the sensor is not configured or its
// configuration reply cannot be had.
bool fillSensorInfo(Sensor& sensor, uint8_t* out);

}  // namespace zynsvc
