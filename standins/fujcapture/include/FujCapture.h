/* The Fujitsu sensor library (FujCapture.dll on Windows, libFujCapture.so
   here): the calls the multi-sensor SDK makes and the answers it relies on,
   and the scripting of the simulated sensor behind the stand-in. Self-contained C. */
#ifndef FUJCAPTURE_H
#define FUJCAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VFPS_BUILDING_API)
#define VFPS_API __attribute__((visibility("default")))
#else
#define VFPS_API
#endif

#define VFPS_WIDTH 256
#define VFPS_HEIGHT 300

/* Answers of VFPSautosnap. */
enum {
  VFPS_OK = 0,
  VFPS_NO_FINGER = -1,       /* also 2 and -2: no finger within the snap */
  VFPS_LIFTED = 2,
  VFPS_PARTIAL = -2,
  VFPS_OK_ADJUSTED = -3,     /* an image, taken with adjusted settings */
  VFPS_POOR = 1,             /* no usable image */
  VFPS_DEVICE_ERROR = -10
};

VFPS_API int32_t VFPSselectSensor(int32_t selection);
/* The device handle (0 or above) with the sensor's width and height, or a negative answer. */
VFPS_API int32_t VFPSinitialize(int32_t reserved, int32_t* width, int32_t* height, int32_t* value, int32_t reserved2,
                                int32_t selection);
/* One image of `rows` rows into `pixels`; `work` is the caller's scratch of the same size. */
VFPS_API int32_t VFPSautosnap(int32_t handle, uint8_t* pixels, int32_t rows, int32_t a, int32_t b, uint8_t* work,
                              int32_t selection);
VFPS_API int32_t VFPSgetImage(int32_t handle, uint8_t* pixels);
VFPS_API int32_t VFPSclose(int32_t handle);
VFPS_API int32_t VFPSgetStatusCodeText(int32_t code, char* buffer, int32_t size);

typedef struct VFPSSimScript {
  int32_t initializeAnswer; /* 0: handle 1; else this answer */
  int32_t noFingerSnaps;    /* snaps that answer no finger before one delivers */
  int32_t snapMs;           /* how long a snap takes */
  int32_t snapAnswer;       /* 0: deliver the image; else this answer */
} VFPSSimScript;

typedef struct VFPSSimCounters {
  int32_t initializes, snaps, closes;
} VFPSSimCounters;

VFPS_API void vfpsSimSetScript(const VFPSSimScript* script); /* NULL: the default (snaps of 30 ms) */
VFPS_API void vfpsSimSetImage(const uint8_t* pixels);        /* 256 x 300; NULL: the built-in pattern */
VFPS_API void vfpsSimGetCounters(VFPSSimCounters* counters);
/* Nonzero: the sensor is unplugged. A snap under way ends at once and every
   snap and initialisation answers VFPS_DEVICE_ERROR until it is plugged again
   (0); the library's handle stays valid across the unplugging. */
VFPS_API void vfpsSimUnplug(int32_t unplugged);

#ifdef __cplusplus
}
#endif

#endif
