// The simulated sensor chip behind the card and USB stand-ins: light from the
// settings, a finger that comes and goes, dust and dead pixels, an EEPROM.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "fps200.h"

namespace sensorchip {

class Chip {
 public:
  Chip();
  void SetScript(const Fps200Script& script);
  void SetFinger(const uint8_t* pixels);
  void Reset();
  Fps200Counters Counters();

  bool Connected();
  int Frame(uint8_t* frame);  // 256 x 300; 0 or 1 when not connected
  int SetParameters(const Fps200Parameters* p);
  int SetGain(int gain);
  int Led(int value);
  int Power(bool on);
  int EepromGet(int32_t address, int32_t count);
  int EepromSet(int32_t address, int32_t value);
  int EepromClear();
  // The light level of a white pixel at the current settings.
  int Light() const;

 private:
  std::mutex lock_;
  Fps200Script script_{};
  Fps200Counters counters_{};
  Fps200Parameters params_{};
  std::vector<uint8_t> finger_;
  std::vector<uint8_t> eeprom_;
  uint32_t noise_ = 12345;
};

Chip& CardChip();
Chip& UsbChip();
std::vector<uint8_t> BuiltInFinger();

}  // namespace sensorchip
