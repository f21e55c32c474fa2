// Stands in for the ZYN201's anti-spoof measurement (see the header).
#include "zyndriver/anti_spoof.h"

#include <algorithm>

#include "zyndriver/swipe_sensor.h"

namespace zyndriver {

namespace {
constexpr uint32_t kConnectX = 0xFF502C, kConnectY = 0xFF502E, kSpoofEnable = 0xFF503E, kAltLine = 0xFF9806,
                   kAltStep = 0xFF5038, kAltControl = 0xFF500E;
constexpr size_t kInlineFirst = 280, kInlineLast = 285;

// Reads a memory byte without adding an entry to the map; an address never poked reads 0.
uint8_t byteAt(std::map<uint32_t, uint8_t>& memory, uint32_t address) {
  auto it = memory.find(address);
  return it == memory.end() ? 0 : it->second;
}
}  // namespace

void applyAntiSpoof(std::vector<uint8_t>& lines, std::map<uint32_t, uint8_t>& memory, const int16_t* parameters,
                    bool calibrationRead, const AntiSpoofScript& script) {
  // A calibration read writes one value to both connect words, each with high byte 0: kConnectGood
  // once parameter 110 reaches script.connectE, otherwise kConnectPoor.
  if (calibrationRead) {
    const uint8_t value = parameters[110] >= script.connectE ? kConnectGood : kConnectPoor;
    memory[kConnectX] = value, memory[kConnectX + 1] = 0;
    memory[kConnectY] = value, memory[kConnectY + 1] = 0;
  }
  const bool spoof = byteAt(memory, kSpoofEnable) & 0x10;
  const bool altCalibration = byteAt(memory, kAltControl) == 0x00 && byteAt(memory, kAltControl + 1) == 0x40;
  const bool altOutput = byteAt(memory, kAltLine) & 0x10;
  // The level rises by script.altStep for each step below 14, so n = 10 with altStep 5 gives 20.
  // Spoofing on with the alternate output bit off adds altSignal, and the sum is clamped to
  // 0..255.
  const int n = byteAt(memory, kAltStep);
  const int altLevel = std::clamp((n < 14 ? 14 - n : 0) * script.altStep + (spoof && !altOutput ? script.altSignal : 0),
                                  0, 255);
  // Only whole 292-byte lines are changed, and a trailing partial line is left alone. Line offset
  // 4 + kImageFirstColumn is where the 240 image columns begin.
  for (size_t at = 0; at + kLineBytes <= lines.size(); at += kLineBytes) {
    uint8_t* line = lines.data() + at;
    if (spoof)
      for (size_t i = kInlineFirst; i <= kInlineLast; ++i)
        line[i] = static_cast<uint8_t>(std::min(255, line[i] + script.inlineSignal));
    if (altCalibration)
      std::fill(line + 4 + kImageFirstColumn, line + 4 + kImageFirstColumn + kImageColumns,
                static_cast<uint8_t>(altLevel));
  }
}

}  // namespace zyndriver
