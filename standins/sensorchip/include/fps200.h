/* The card and USB sensor-driver libraries (CARDSENS.DLL and USBSENS.DLL on
   Windows, libcardsens.so and libusbsens.so here) and the scripting of their
   simulated sensor chip. Self-contained C. */
#ifndef FP_FPS200_H
#define FP_FPS200_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPS200_API __attribute__((visibility("default")))

#define FPS200_WIDTH 256
#define FPS200_HEIGHT 300
/* Bytes the driver-version calls may write (text and NUL). */
#define FPS200_VERSION_SIZE 32
/* EEPROM bytes. */
#define FPS200_EEPROM_SIZE 256

/* Settings of the chip: the 12-byte SensorParameters record of sensor control. */
#pragma pack(push, 1)
typedef struct Fps200Parameters {
  uint8_t settingA; /* 0..127: brighter when higher */
  uint8_t settingB; /* 0..31: brighter when higher */
  uint8_t gain;     /* 0..15 */
  uint8_t reserved;
  uint16_t firstRow, firstColumn, lastRow, lastColumn;
} Fps200Parameters;

typedef struct Fps200ChipInfo {
  uint32_t chipId;
  uint32_t revision;
  uint8_t reserved[24];
} Fps200ChipInfo;
#pragma pack(pop)

/* Scripting of the simulated chip. */
typedef struct Fps200Script {
  int32_t connected;    /* 0: the status calls answer 1 */
  int32_t fingerOn;     /* a finger lies on the sensor */
  int32_t fingerFrames; /* > 0: the finger lifts after this many frames */
  int32_t dustSpots;    /* dark spots on the surface (each 3 x 3 pixels) */
  int32_t deadPixels;   /* pixels that stay dark whatever the light */
  int32_t brightnessOffset; /* added to the light of every frame */
  int32_t firstPresetMean;  /* > 0: the frame mean at setting A 0, B 0, gain 15 */
} Fps200Script;

typedef struct Fps200Counters {
  int32_t frames;
  int32_t setInitParams;
  int32_t powerOns;
  int32_t powerOffs;
  int32_t ledCalls;
  int32_t lastLed;
  Fps200Parameters applied;
} Fps200Counters;

/* Card sensor (CARDSENS.DLL). */
FPS200_API int FPS200_GetDriverVersion(char* text);
FPS200_API int FPS200_CheckCardStatus(void);
FPS200_API int FPS200_GetFPImage(uint8_t* frame);
FPS200_API int FPS200_GetFPImageSub(uint8_t* frame, int firstRow, int rows);
FPS200_API int FPS200_GetFPImageRow(uint8_t* row, int index);
FPS200_API int FPS200_GetChipInfo(Fps200ChipInfo* info);
FPS200_API int FPS200_SetInitParam(const Fps200Parameters* parameters);
FPS200_API int FPS200_SetGainCtrl(int gain);
FPS200_API int FPS200_SetLED(int value);
FPS200_API int FPS200_SensorPowerOn(void);
FPS200_API int FPS200_SensorPowerOff(void);
/* EEPROM: (address, count) is checked; (address, value) stores one byte. 0 success. */
FPS200_API int FPS200_GetEEPROM(int32_t address, int32_t count);
FPS200_API int FPS200_SetEEPROM(int32_t address, int32_t value);
FPS200_API int FPS200_ClearEEPROM(void);
FPS200_API void FPS200_SimSetScript(const Fps200Script* script);
FPS200_API void FPS200_SimSetFinger(const uint8_t* pixels);
FPS200_API void FPS200_SimGetCounters(Fps200Counters* counters);
FPS200_API void FPS200_SimReset(void);

/* USB sensor (USBSENS.DLL). */
FPS200_API int FPS200USB_SetDeviceID(int id); /* -1: no such device */
FPS200_API int FPS200USB_GetDriverVersion(char* text);
FPS200_API int FPS200USB_CheckSensorStatus(void);
FPS200_API int FPS200USB_GetFPImage(uint8_t* frame);
FPS200_API int FPS200USB_GetChipInfo(Fps200ChipInfo* info);
FPS200_API int FPS200USB_SetInitParam(const Fps200Parameters* parameters);
FPS200_API int FPS200USB_SetGainCtrl(int gain);
FPS200_API int FPS200USB_SensorPowerOn(void);
FPS200_API int FPS200USB_SensorPowerOff(void);
FPS200_API int FPS200USB_SetLED(int value);
FPS200_API void FPS200USB_SimSetScript(const Fps200Script* script);
FPS200_API void FPS200USB_SimSetFinger(const uint8_t* pixels);
FPS200_API void FPS200USB_SimGetCounters(Fps200Counters* counters);
FPS200_API void FPS200USB_SimReset(void);

#ifdef __cplusplus
}
#endif

#endif
