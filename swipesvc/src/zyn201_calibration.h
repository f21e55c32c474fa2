// The ZYN201's anti-spoof calibration: the register toolkit (Peek and Poke
// with result codes, parameters, gain settings, register bits), the spoof
// connection and alt-line calibrations, and the power-up calibration that
// measures the four baselines and tells the sensor its alt line period.
#pragma once

#include <cstdint>

namespace zynsvc {

class zyn101Sensor_zynsvc;

// Results of the register toolkit.
enum CalResult : int32_t {
  kCalOk = 0, kCalFailed = 1, kCalNoSensor = 3, kCalPeekPoke = 5, kCalReadFailed = 7, kCalBadWidth = 13,
  kCalNoMemory = 14,
};

// The gain settings: parameters 100, 99, 70, and 109, 110 (firmware 3.70 on)
// or registers 0xAC6, 0xAC7 (before).
struct GainSettings {
  uint16_t a = 280, b = 1, c = 245;
  uint8_t d = 50, e = 3;
};
static_assert(sizeof(GainSettings) == 8);

class Zyn201Calibration {
 public:
  explicit Zyn201Calibration(zyn101Sensor_zynsvc& driver) : driver_(driver) {}

  int32_t powerupCalibration();

  // The toolkit.
  int32_t peek(uint32_t address, uint32_t* value, uint8_t width);
  int32_t poke(uint32_t address, uint32_t value, uint8_t width);
  // 100, -1 (refused) or 126 (no sensor).
  int32_t zynTestGetParameter(uint16_t id, int16_t* value);
  int32_t zynTestSetParameter(uint16_t id, int16_t value);
  int32_t readGain(GainSettings& out);
  int32_t writeGain(const GainSettings& in);
  // Sets or clears one bit of a one-byte register.
  int32_t setBit(uint32_t address, int bit, bool on, bool onlyWhenChanged);
  int32_t calibrationRead();
  int32_t calibrationRun(int16_t value82, const GainSettings* gain);
  int32_t EnableSpoofSignal(bool enable, bool second);
  int32_t SpoofConnectCal();
  int32_t AltSpoofCal(uint8_t* secondAlt, uint8_t* alt);

  // Firmware major x 256 + minor.
  int firmwareCode() const;

 private:
  zyn101Sensor_zynsvc& driver_;
};

}  // namespace zynsvc
