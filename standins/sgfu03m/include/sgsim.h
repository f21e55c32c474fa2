/* Scripting of the SecuGen library stand-in (libsgfu03m.so): attached
   devices, their fingers, finger placements and faults, and counters of what
   the library was asked. Self-contained C. */
#ifndef SGSIM_H
#define SGSIM_H

#include <stdint.h>

#include "sgfu03m.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SGSIM_MAX_DEVICES 8

typedef struct SgSimScript {
  int32_t devices;        /* attached devices, 0 .. SGSIM_MAX_DEVICES */
  int32_t createAnswer;   /* 0: CreateISensor succeeds; else it answers this and gives no object */
  int32_t openFailMask;   /* bit i: opening device i answers SG_ERROR_DEVICE_NOT_FOUND */
  int32_t captureAnswer;  /* 0: the capture fills the image; else it answers this and leaves it */
  int32_t firstTouchMs;   /* a finger is placed this long after finger events are switched on */
  int32_t intervalMs;     /* then again this often while they stay on */
  int32_t touches;        /* 0: without end; else at most this many per switch-on */
  int32_t eventDevice;    /* < 0: events name their device; else they name this index */
  int32_t eventCode;      /* 0: SG_EVENT_FINGER_ON; else this wParam */
  int32_t nullRecord;     /* non-zero: events carry no record (lParam 0) */
  int32_t captureThrows;  /* non-zero: the capture throws (a C++ exception) and leaves the image */
} SgSimScript;

typedef struct SgSimCounters {
  int32_t created, destroyed, live; /* sensor objects */
  int32_t opens, captures;
  int32_t eventsOn, eventsOff, posted;
} SgSimCounters;

/* One device, a finger after 100 ms and again every 300 ms. */
SG_API void sgSimDefaultScript(SgSimScript* script);
SG_API void sgSimSetScript(const SgSimScript* script);
/* The finger of device `index`, 260 x 300 grey; NULL restores the default
   ("<settings root>/standins/sgfu03m.finger", a real print, a built-in one). */
SG_API int sgSimSetFinger(int index, const uint8_t* pixels);
SG_API void sgSimGetCounters(SgSimCounters* counters);
/* The default script, counters cleared (live objects keep working). */
SG_API void sgSimReset(void);

#ifdef __cplusplus
}
#endif

#endif
