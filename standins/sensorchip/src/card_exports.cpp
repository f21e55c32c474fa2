// Stands in for the card sensor-driver library CARDSENS.DLL: the FPS200_* calls
// over a simulated sensor chip.
#include <cstdio>
#include <cstring>

#include "chip.h"

namespace sensorchip {
// The chip is created on first use and never deleted, so it is never destroyed at program exit.
Chip& CardChip() {
  static Chip* chip = new Chip();
  return *chip;
}
}  // namespace sensorchip

using sensorchip::CardChip;

extern "C" {

// Writes at most FPS200_VERSION_SIZE bytes including the NUL. A null buffer gives 1.
FPS200_API int FPS200_GetDriverVersion(char* text) {
  if (!text) return 1;
  std::snprintf(text, FPS200_VERSION_SIZE, "2.1.0.7");
  return 0;
}
// Answers 0 when connected and 1 when not.
FPS200_API int FPS200_CheckCardStatus(void) { return CardChip().Connected() ? 0 : 1; }
FPS200_API int FPS200_GetFPImage(uint8_t* frame) { return CardChip().Frame(frame); }
// Rejects ranges past the 300 rows; for example, firstRow 299 with rows 2 fails. A full frame is
// taken and only the asked rows are copied, so each call counts one frame and advances the noise
// for the whole frame.
FPS200_API int FPS200_GetFPImageSub(uint8_t* frame, int firstRow, int rows) {
  if (!frame || firstRow < 0 || rows <= 0 || firstRow + rows > FPS200_HEIGHT) return 1;
  uint8_t full[FPS200_WIDTH * FPS200_HEIGHT];
  const int result = CardChip().Frame(full);
  if (result == 0) std::memcpy(frame, full + firstRow * FPS200_WIDTH, static_cast<size_t>(rows) * FPS200_WIDTH);
  return result;
}
// A row is a one-row sub-frame, so reading an image row by row takes 300 frames, and fingerFrames
// counts every one of them.
FPS200_API int FPS200_GetFPImageRow(uint8_t* row, int index) { return FPS200_GetFPImageSub(row, index, 1); }
FPS200_API int FPS200_GetChipInfo(Fps200ChipInfo* info) {
  if (!info) return 1;
  *info = Fps200ChipInfo{0x200, 3, {}};
  return 0;
}
FPS200_API int FPS200_SetInitParam(const Fps200Parameters* p) { return CardChip().SetParameters(p); }
FPS200_API int FPS200_SetGainCtrl(int gain) { return CardChip().SetGain(gain); }
FPS200_API int FPS200_SetLED(int value) { return CardChip().Led(value); }
FPS200_API int FPS200_SensorPowerOn(void) { return CardChip().Power(true); }
FPS200_API int FPS200_SensorPowerOff(void) { return CardChip().Power(false); }
FPS200_API int FPS200_GetEEPROM(int32_t address, int32_t count) { return CardChip().EepromGet(address, count); }
FPS200_API int FPS200_SetEEPROM(int32_t address, int32_t value) { return CardChip().EepromSet(address, value); }
FPS200_API int FPS200_ClearEEPROM(void) { return CardChip().EepromClear(); }
// A null script is ignored, and the current script stays.
FPS200_API void FPS200_SimSetScript(const Fps200Script* script) {
  if (script) CardChip().SetScript(*script);
}
FPS200_API void FPS200_SimSetFinger(const uint8_t* pixels) { CardChip().SetFinger(pixels); }
FPS200_API void FPS200_SimGetCounters(Fps200Counters* counters) {
  if (counters) *counters = CardChip().Counters();
}
FPS200_API void FPS200_SimReset(void) { CardChip().Reset(); }

}
