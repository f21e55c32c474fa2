// The libraries sensor control loads by Windows name, bound entry by entry, all
// or nothing: a library that lacks any entry is freed again and counts as absent.
#pragma once

#include <cstdint>

#include "fps200.h"
#include "ridgetypes.h"
#include "senctl.h"
#include "swipectl.h"

namespace senctl {

struct ExtractorEntries {
  int (*xtrtk10)(const SensorImage*, MinutiaRecord**);
  int (*xtrfree)(void*);
};

struct CardEntries {
  int (*GetDriverVersion)(char*);
  int (*CheckCardStatus)();
  int (*GetFPImage)(uint8_t*);
  int (*GetFPImageSub)(uint8_t*, int, int);
  int (*GetFPImageRow)(uint8_t*, int);
  int (*GetChipInfo)(Fps200ChipInfo*);
  int (*SetInitParam)(const Fps200Parameters*);
  int (*SetGainCtrl)(int);
  int (*SetLED)(int);
  int (*SensorPowerOn)();
  int (*SensorPowerOff)();
  int (*GetEEPROM)(int32_t, int32_t);
  int (*SetEEPROM)(int32_t, int32_t);
  int (*ClearEEPROM)();
};

struct UsbEntries {
  int (*SetDeviceID)(int);
  int (*GetDriverVersion)(char*);
  int (*CheckSensorStatus)();
  int (*GetFPImage)(uint8_t*);
  int (*GetChipInfo)(Fps200ChipInfo*);
  int (*SetInitParam)(const Fps200Parameters*);
  int (*SetGainCtrl)(int);
  int (*SensorPowerOn)();
  int (*SensorPowerOff)();
  int (*SetLED)(int);
};

struct SwipeEntries {
  void (*GetDriverVersion)(char*);
  int (*CheckSensorStatus)();
  int (*GetFPImage)(SensorImage*, unsigned);
  int (*GetQueryFPImage)(unsigned);
  int (*GetFPImageEx)(SensorImage*, unsigned, SwipeCaptureCallback);
  int (*GetQueryFPImageEx)(unsigned, SwipeCaptureCallback);
  void (*SetLED)(int, int);
  void (*SensorPowerOn)();
  void (*SensorPowerOff)();
  int (*GetSensorInfo)(void*, void*);
  int (*SetCaptureMode)(int);
  int (*SetOpenMode)(int);
  void (*BinarizeImage)(const uint8_t*, int, int, uint8_t*);
  void (*GetImageReconstruction)(const uint8_t*, int, const uint8_t*, uint8_t*, int*);
};

// Whether the swipe control's last answer 1 came from a lock it could not take;
// false when the swipe control does not tell (the entry is optional).
bool SwipeLockFailed();

// Loads `windowsName` from the folder of this library (never the current
// directory) and fills `slots` (count pointers) with `names` in order; true when
// every entry was found. On failure the library is closed and the slots cleared.
bool BindLibrary(const char* windowsName, const char* const* names, void** slots, int count);

// The four bindings; each true when bound (now or before).
bool BindExtractor();
bool BindCardSensorDriver();
bool BindUsbSensorDriver();
bool BindSwipeControl();

const ExtractorEntries* Extractor();  // null when not bound
const CardEntries* Card();
const UsbEntries* Usb();
const SwipeEntries* Swipe();
// Frees the extractor, card and USB libraries (the swipe library stays).
void UnbindAtUnload();

}  // namespace senctl
