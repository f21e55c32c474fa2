/* Sensor control (libsenctl.so, SENCTL.DLL): one C interface over the card,
   USB and swipe sensor families. Results: 0 success, -99 no family or its
   library missing, -1 not connected, -4 time-out or finger removed, -5 capture
   again. Self-contained C. */
#ifndef FP_SENCTL_H
#define FP_SENCTL_H

#include <stdint.h>

#include "sensorimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENCTL_API __attribute__((visibility("default")))

/* Driver version and geometry, 14 bytes, packed. */
#pragma pack(push, 1)
typedef struct SensorInformation {
  int16_t height;  /* 300 */
  int16_t width;   /* 256 */
  char version[10]; /* driver version, cut to 9 characters and terminated */
} SensorInformation;

/* Settings of the card and USB sensors, 12 bytes, packed, little-endian. */
typedef struct SensorParameters {
  uint8_t settingA;
  uint8_t settingB;
  uint8_t gain;      /* 0: the family default at open */
  uint8_t reserved;
  uint16_t firstRow;    /* 0 */
  uint16_t firstColumn; /* 0 */
  uint16_t lastRow;     /* 299 */
  uint16_t lastColumn;  /* 255 */
} SensorParameters;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SensorInformation) == 14, "SensorInformation is 14 bytes");
static_assert(sizeof(SensorParameters) == 12, "SensorParameters is 12 bytes");
static_assert(__builtin_offsetof(SensorParameters, firstRow) == 4, "first row at byte 4");
#endif

/* Progress of a swipe capture (code, data, user value); a non-zero answer lets
   the capture go on. Codes and data are the swipe-sensor API's. */
typedef int (*SensorEventCallback)(int code, const void* data, int user);

SENCTL_API int senctlInit(SensorFlags flags);
SENCTL_API int senctlOpenSensor(void);
SENCTL_API int senctlCloseSensor(void);
/* 0 connected, -1 not connected, -4 when the swipe sensor stayed busy with
   another process's call beyond that call's time-out, -99. */
SENCTL_API int senctlCheckSensorConnect(void);
/* One capture step; *status is 0 to start a capture, else what the last step left. */
SENCTL_API int senctlGetImage(SensorImage* image, int* status);
SENCTL_API int senctlQueryFingerprintImage(SensorImage* image);
SENCTL_API int senctlSensorInformation(SensorInformation* info);
/* `info` and `config`: 512 bytes each. */
SENCTL_API int senctlZYNsensorInformation(void* info, void* config);
SENCTL_API void senctlSetParameter(const SensorParameters* parameters);
SENCTL_API int senctlSetLed(int value);
SENCTL_API int senctlSetEventFunction(SensorEventCallback callback, int user, int timeoutMs);
SENCTL_API int senctlSetUSBDeviceID(int id);
SENCTL_API int senctlReadDB(int32_t a, int32_t b);
SENCTL_API int senctlWriteDB(int32_t a, int32_t b);
SENCTL_API int senctlClearDB(void);
/* Mode 1 removes the background of a swipe image, any other mode cleans a card
   or USB frame; returns the mean grey of src, or -1 for a NULL image. */
SENCTL_API int senctlBackGroundClear(int mode, const SensorImage* src, SensorImage* dst, int* mean, int* dark,
                                     int* background, int* found);
SENCTL_API int senctlCheckDust(void);

#ifdef __cplusplus
}
#endif

#endif
