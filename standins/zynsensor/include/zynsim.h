/* Scripting of the simulated swipe sensor behind libzynTANDEM_Sensor.so: tests
   and demonstrations set the finger, the swipe and the faults. Self-contained C. */
#ifndef ZYNSIM_H
#define ZYNSIM_H

#include <stdint.h>

#include "zynTANDEM_Sensor.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZYNSIM_SLOW = 0, ZYNSIM_NORMAL = 1, ZYNSIM_FAST = 2 };

#define ZYNSIM_WIDTH 256
#define ZYNSIM_HEIGHT 300

typedef struct ZynSimScript {
  int32_t connected;          /* 0: every open fails, availability answers 102 */
  int32_t speed;              /* ZYNSIM_SLOW, _NORMAL or _FAST */
  int32_t arriveMs;           /* after the capture start the finger touches the sensor */
  int32_t restMs;             /* then rests without moving */
  int32_t restForever;        /* non-zero: the finger never starts to move */
  int32_t noFinger;           /* non-zero: no finger ever comes */
  int32_t rawLines;           /* 0: from the speed; else exactly this many raw lines */
  int32_t rateRecords;        /* 0: one per line; else this many (a faulty sensor) */
  int32_t lineWidth;          /* 240 or 200 (the image of a non-raw capture) */
  int32_t initializeAnswer;   /* 0: 100 */
  int32_t openAnswer;         /* 0: 100 */
  int32_t getFingerprintAnswer; /* 0: as the swipe goes; else this answer */
  int32_t disconnectAfterMs;  /* < 0: never; else availability is lost this long after a capture start */
  int32_t configUnterminated; /* non-zero: the configuration text fills the buffer without a NUL */
  char configuration[128];    /* configuration text; "" gives "zynTANDEM ver %s: simulated swipe sensor" */
  char firmware[16];          /* firmware version, "3.70" when empty; a version file overrides it */
} ZynSimScript;

/* Counters of what the sensor saw, for tests. */
typedef struct ZynSimCounters {
  int32_t initializes;
  int32_t uninitializes;
  int32_t opens;
  int32_t closes;
  int32_t captures;
  int32_t getFingerprints;
  int32_t dataFetches;
  int32_t dataFrees;
  int32_t outstandingData; /* fetched blocks not yet freed */
} ZynSimCounters;

/* The default script: connected, normal speed, finger after 200 ms, resting 300 ms. */
ZYN_API void zynSimDefaultScript(ZynSimScript* script);
ZYN_API void zynSimSetScript(const ZynSimScript* script);
/* The finger: 256 x 300 grey, 255 white; NULL restores the default: the file
   "<settings root>/standins/zynsensor.finger" (binary PGM "P5 256 300 255" or
   76,800 raw bytes) when there is one, else the built-in print. */
ZYN_API void zynSimSetFinger(const uint8_t* pixels);
ZYN_API void zynSimGetCounters(ZynSimCounters* counters);
ZYN_API void zynSimReset(void);
/* The file that holds the firmware version across processes (the updater writes it). */
ZYN_API int zynSimFirmwareFile(char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
