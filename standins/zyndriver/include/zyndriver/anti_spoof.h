// Stands in for the ZYN201's anti-spoof measurement, as the service's
// calibration expects of the chip: after a calibration read (a print request
// in print mode 0) the spoof connection registers 0xFF502C and 0xFF502E read
// 120 when the gain's e (parameter 110) has reached the script's value, else
// 80; the spoof signal (register 0xFF503E bit 4) raises the inline columns
// (line bytes 280..285); while the alt-line calibration runs (register
// 0xFF500E = 0x4000) every line is an alt line whose data columns read
// (14 - n) x step for the alt step n in register 0xFF5038, plus the spoof
// signal's share when that is on and the alt-line output (0xFF9806 bit 4) off.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace zyndriver {

struct AntiSpoofScript {
  uint8_t connectE = 3;       // the smallest e at which the connection registers read 100 or more
  uint8_t inlineSignal = 40;  // what the spoof signal adds to the inline columns
  uint8_t altStep = 2;        // what each alt step below 14 adds to the alt line
  uint8_t altSignal = 60;     // what the spoof signal adds to the alt line
};

// The connection registers' value after a calibration read.
inline constexpr uint8_t kConnectGood = 120, kConnectPoor = 80;

// Applies the measurement to print lines (whole 292-byte lines) for the
// sensor's registers and parameters; a calibration read sets the connection
// registers first.
void applyAntiSpoof(std::vector<uint8_t>& lines, std::map<uint32_t, uint8_t>& memory, const int16_t* parameters,
                    bool calibrationRead, const AntiSpoofScript& script);

}  // namespace zyndriver
