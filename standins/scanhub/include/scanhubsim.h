/* Scripting of the scanner manager stand-in (libScanHub.so): which scanners
   are attached, the finger each delivers, timing, unplugging and faults of the
   built-in simulated scanners, and counters of what the manager was asked.
   Self-contained C. */
#ifndef SCANHUBSIM_H
#define SCANHUBSIM_H

#include <stdint.h>

#include "ScanHub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HBSIM_MAX_SCANNERS 16

/* What each image callback of a scanner carries. */
enum {
  HBSIM_FAULT_NONE = 0,
  HBSIM_FAULT_NULL_PIXELS = 1, /* the pixel pointer is NULL */
  HBSIM_FAULT_ZERO_SIZE = 2,   /* width and height 0 */
  HBSIM_FAULT_NEGATIVE = 3,    /* width -1 */
  HBSIM_FAULT_HUGE = 4,        /* 700 x 700 pixels (all of them present) */
  HBSIM_FAULT_NULL_ID = 5      /* the id pointer is NULL */
};

typedef struct HbSimScanner {
  char id[HB_MAX_ID + 1];  /* "" gives "SIM-<index + 1>" */
  int32_t plugged;         /* 0: not attached (not counted, cannot start) */
  int32_t startAnswer;     /* 0: the start succeeds; else HbStartCapturing answers this */
  int32_t firstImageMs;    /* the first finger is placed this long after the start */
  int32_t intervalMs;      /* then placed again this often */
  int32_t images;          /* 0: without end; else at most this many images per start */
  int32_t unplugAfterMs;   /* < 0: never; else unplugged this long after the start */
  int32_t fault;           /* HBSIM_FAULT_* */
  int32_t resolution;      /* 0 gives 500 */
} HbSimScanner;

typedef struct HbSimCounters {
  int32_t initializes;     /* successful HbInitialize calls */
  int32_t finalizes;       /* successful HbFinalize calls */
  int32_t references;      /* current initialisation count */
  int32_t starts;          /* successful HbStartCapturing calls */
  int32_t stops;           /* successful HbStopCapturing calls */
  int32_t removeMonitors;
  int32_t capturing;       /* scanners capturing now */
  int32_t images;          /* image callbacks made */
  int32_t statuses;        /* status callbacks made */
} HbSimCounters;

/* One attached scanner: placed after 100 ms, again every 300 ms, never unplugged. */
HB_API void hbSimDefaultScanner(HbSimScanner* scanner);
/* The attached scanners (count 0 .. HBSIM_MAX_SCANNERS); captures stop first. */
HB_API int hbSimSetScanners(const HbSimScanner* scanners, int count);
/* The finger of scanner `index`: width x height grey (at most 1024 a side);
   NULL restores the default: "<settings root>/standins/scanhub.finger" (any
   image file) when there is one, else impressions 1-3 of one real print in
   turn, else a built-in print. */
HB_API int hbSimSetFinger(int index, const uint8_t* pixels, int width, int height);
/* Plugs (1) or unplugs (0) scanner `index` now, with its status event. */
HB_API int hbSimPlug(int index, int plugged);
/* 0: HbInitialize succeeds; else it answers this. */
HB_API void hbSimSetInitializeAnswer(int answer);
HB_API void hbSimGetCounters(HbSimCounters* counters);
/* Stops every capture, clears the counters and the initialisation count, and
   attaches one default scanner. */
HB_API void hbSimReset(void);

#ifdef __cplusplus
}
#endif

#endif
