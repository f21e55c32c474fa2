/* The Fujitsu MBF310 sensor library (FPCapture.dll on Windows, libFPCapture.so
   here): the calls the multi-sensor SDK makes and the answers it relies on,
   and the scripting of the simulated sensor behind the stand-in. Self-contained C. */
#ifndef FPCAPTURE_H
#define FPCAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FMA_BUILDING_API)
#define FMA_API __attribute__((visibility("default")))
#else
#define FMA_API
#endif

#define FMA_WIDTH 224
#define FMA_HEIGHT 400

/* Answers of FMA_CaptureImage. */
enum {
  FMA_OK = 0,
  FMA_FINGER_SEEN = 1,     /* an image, and a finger was seen */
  FMA_IMAGE_SMALL = 11,    /* an image smaller than the sensor's */
  FMA_NO_FINGER = -3,      /* the time-out passed without a finger */
  FMA_BAD_POSITION = -20,
  FMA_MOVED = -21,
  FMA_TOO_FAST = -22,
  FMA_TOO_DRY = -31,
  FMA_TOO_WET = -32,
  FMA_DEVICE_ERROR = -40
};

FMA_API int32_t FMA_SelectSensor(int32_t index, int32_t count);
/* The device handle (above 0), 0 when no sensor is there, negative on failure. */
FMA_API int32_t FMA_OpenSensor(int32_t index, int32_t* a, int32_t* b, int32_t* c, int32_t flags);
FMA_API int32_t FMA_CloseSensor(int32_t device);
FMA_API int32_t FMA_FingerDetect(int32_t device);
/* One capture into `buffer` (room for 224 x 400) with the captured size; waits
   at most timeoutMs for a finger. */
FMA_API int32_t FMA_CaptureImage(int32_t device, uint8_t* buffer, int32_t* width, int32_t* height, int32_t mode,
                                 int32_t timeoutMs);

typedef struct FMASimScript {
  int32_t selectAnswer;  /* 0: the sensor is selected */
  int32_t openAnswer;    /* 0: handle 1; else this value as the handle */
  int32_t captureMs;     /* how long a capture takes */
  int32_t width, height; /* the size a capture reports (0: 224 x 400) */
  int32_t answerCount;   /* the first answers of the captures, then FMA_OK */
  int32_t answers[8];
} FMASimScript;

typedef struct FMASimCounters {
  int32_t opens, closes, captures;
  int32_t lastMode, lastTimeout;
} FMASimCounters;

FMA_API void fmaSimSetScript(const FMASimScript* script); /* NULL: the default (captures of 20 ms) */
FMA_API void fmaSimGetCounters(FMASimCounters* counters);
/* Nonzero: the sensor is unplugged. A capture under way ends at once and
   every capture answers FMA_DEVICE_ERROR, and opens find no sensor (0), until
   it is plugged again (0); the library's handle stays valid across the
   unplugging. */
FMA_API void fmaSimUnplug(int32_t unplugged);

#ifdef __cplusplus
}
#endif

#endif
