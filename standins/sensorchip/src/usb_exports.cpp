// Stands in for the USB sensor-driver library USBSENS.DLL: the FPS200USB_*
// calls over a simulated sensor chip.
#include <cstdio>

#include "chip.h"

namespace sensorchip {
// The chip is made on the first call and never deleted, so the reference stays valid until the
// process ends, and every export below reaches this one chip.
Chip& UsbChip() {
  static Chip* chip = new Chip();
  return *chip;
}
}  // namespace sensorchip

using sensorchip::UsbChip;

namespace {
constexpr int kDevices = 4;  // device ids 0 to 3 exist
}

extern "C" {

// Only the range is checked and the id is not stored, so every valid id talks to the same chip: 3
// answers 0 and 4 answers -1.
FPS200_API int FPS200USB_SetDeviceID(int id) { return id >= 0 && id < kDevices ? 0 : -1; }
FPS200_API int FPS200USB_GetDriverVersion(char* text) {
  // A null buffer answers 1. Otherwise snprintf cuts the text to FPS200_VERSION_SIZE bytes,
  // counting its terminating NUL.
  if (!text) return 1;
  std::snprintf(text, FPS200_VERSION_SIZE, "3.0.2.11");
  return 0;
}
FPS200_API int FPS200USB_CheckSensorStatus(void) { return UsbChip().Connected() ? 0 : 1; }
FPS200_API int FPS200USB_GetFPImage(uint8_t* frame) { return UsbChip().Frame(frame); }
// The answer is fixed and does not look at the chip's state, so it is the same whether the chip is
// connected or not.
FPS200_API int FPS200USB_GetChipInfo(Fps200ChipInfo* info) {
  if (!info) return 1;
  *info = Fps200ChipInfo{0x201, 5, {}};
  return 0;
}
FPS200_API int FPS200USB_SetInitParam(const Fps200Parameters* p) { return UsbChip().SetParameters(p); }
FPS200_API int FPS200USB_SetGainCtrl(int gain) { return UsbChip().SetGain(gain); }
FPS200_API int FPS200USB_SensorPowerOn(void) { return UsbChip().Power(true); }
FPS200_API int FPS200USB_SensorPowerOff(void) { return UsbChip().Power(false); }
FPS200_API int FPS200USB_SetLED(int value) { return UsbChip().Led(value); }
// A null script is ignored, and the script set before stays in force.
FPS200_API void FPS200USB_SimSetScript(const Fps200Script* script) {
  if (script) UsbChip().SetScript(*script);
}
FPS200_API void FPS200USB_SimSetFinger(const uint8_t* pixels) { UsbChip().SetFinger(pixels); }
FPS200_API void FPS200USB_SimGetCounters(Fps200Counters* counters) {
  if (counters) *counters = UsbChip().Counters();
}
FPS200_API void FPS200USB_SimReset(void) { UsbChip().Reset(); }

}
