/* The Atmel sensor library (FingerChip.dll on Windows, libFingerChip.so here):
   the calls the multi-sensor SDK makes and the answers it relies on, and the
   scripting of the simulated sensor behind the stand-in. Self-contained C.

   On Windows the library exports C++-decorated names ("?FC_OpenDevice@@YAFXZ");
   ELF linkers read "@" in a symbol name as a version, so here each entry point
   is exported under its plain function name. */
#ifndef FINGERCHIP_H
#define FINGERCHIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FC_BUILDING_API)
#define FC_API __attribute__((visibility("default")))
#else
#define FC_API
#endif

#define FC_WIDTH 400
#define FC_HEIGHT 500
#define FC_CONFIG_BYTES 64

/* Answers. */
enum {
  FC_OK = 0,
  FC_ERR_BAD_IMAGE = -16383,
  FC_ERR_RETRY = -16379, /* busy: ask again */
  FC_ERR_NO_FINGER = -16376,
  FC_ERR_NO_DEVICE = -32765, /* unplugged */
  FC_ERR_IN_USE = -32760,
  FC_ERR_NO_MEMORY = -32758,
  FC_ERR_STOPPED = -32750 /* the acquisition was stopped */
};

typedef struct t_FC_DeviceInfo {
  uint16_t version;
  uint16_t width, height;
  char name[32];
} t_FC_DeviceInfo;

/* Filled by FC_GetImage. */
typedef struct t_FC_ImageInfo {
  uint16_t quality;    /* 0..100 */
  double contrast;
  uint16_t slices;
  uint16_t temperature; /* tenths of a degree */
  uint8_t heating;      /* 1 while the heater ran */
} t_FC_ImageInfo;

typedef struct t_FCSoftwareConfiguration {
  uint8_t bytes[FC_CONFIG_BYTES];
} t_FCSoftwareConfiguration;

typedef enum eThermalManag { FC_THERMAL_OFF = 0, FC_THERMAL_ON = 1 } eThermalManag;

FC_API int16_t FC_DebugFileGeneration(uint16_t on, char* value);
FC_API int16_t FC_GetDeviceInfo(t_FC_DeviceInfo* info);
FC_API int16_t FC_SetDeviceInfo(t_FC_DeviceInfo* info);
FC_API int16_t FC_OpenDevice(void);
FC_API int16_t FC_CloseDevice(void);
FC_API int16_t FC_FormatMessage(int16_t code, uint8_t* buffer, uint32_t size);
/* One image of width x height bytes; waits for a finger until it comes or the acquisition is stopped. */
FC_API int16_t FC_GetImage(uint8_t* pixels, uint16_t width, uint16_t height, t_FC_ImageInfo* info);
FC_API int16_t FC_StopAcquisition(void);
FC_API int16_t FC_SetTemperatureManagement(eThermalManag mode);
FC_API int16_t FC_SetSoftwareConfiguration(t_FCSoftwareConfiguration* configuration);

/* Scripting of the simulated sensor. */
typedef struct FCSimScript {
  int32_t retryOpens;     /* opens that answer FC_ERR_RETRY before the open answer */
  int32_t openAnswer;     /* 0: the sensor opens */
  int32_t noFingerImages; /* images that answer no finger before one delivers */
  int32_t imageAnswer;    /* 0: deliver an image; else this answer (after imageMs) */
  int32_t imageMs;        /* how long an image takes */
  int32_t unplugged;      /* every call answers FC_ERR_NO_DEVICE */
} FCSimScript;

typedef struct FCSimCounters {
  int32_t opens, closes, images, stops, configurations;
  uint8_t configuration[FC_CONFIG_BYTES]; /* the last one handed over */
} FCSimCounters;

FC_API void fcSimSetScript(const FCSimScript* script); /* NULL: the default (all zero, images of 30 ms) */
FC_API void fcSimGetCounters(FCSimCounters* counters);

#ifdef __cplusplus
}
#endif

#endif
