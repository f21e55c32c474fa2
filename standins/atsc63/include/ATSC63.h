/* The AES2501 swipe-sensor library (ATSC63.dll on Windows, libATSC63.so here):
   the calls the multi-sensor SDK makes, the messages it receives and the
   answers it relies on, and the scripting of the simulated sensor behind the
   stand-in. Self-contained C.

   An acquisition runs on a thread of the library: ATBeginAcquireImage returns
   at once and the library calls back with messages (AT_MSG_*), each released
   with ATReleaseMessage. At the end of the swipe the caller takes the swipe
   into its acquisition buffer (ATEndAcquireImage, ATGetImageBufferSize bytes)
   and its slices out of it (ATGetSwipeInfo, ATGetSliceData): strips of
   AT_SLICE_HEIGHT rows of AT_SLICE_WIDTH pixels, in the order the sensor took
   them. Once ATAbortTransaction, ATCloseSensor or ATClose has returned, no
   callback of the acquisition runs any more (a call from inside a callback
   does not wait for itself). */
#ifndef ATSC63_H
#define ATSC63_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(AT_BUILDING_API)
#define AT_API __attribute__((visibility("default")))
#else
#define AT_API
#endif

#define AT_SLICE_WIDTH 192
#define AT_SLICE_HEIGHT 16
#define AT_SLICE_BYTES (AT_SLICE_WIDTH * AT_SLICE_HEIGHT)
#define AT_ACQUISITION_BYTES 640000 /* ATGetImageBufferSize */
#define AT_SWIPE_HEADER_BYTES 16
/* The most slices one acquisition buffer holds; a longer swipe keeps its first ones. */
#define AT_MAX_SLICES ((AT_ACQUISITION_BYTES - AT_SWIPE_HEADER_BYTES) / AT_SLICE_BYTES)

/* Answers. */
enum {
  AT_OK = 0,
  AT_BAD_IMAGE = 9,
  AT_BUSY = 12,
  AT_LOCKED = 15,
  AT_IMAGE_WARNING = 19, /* an image, with a warning */
  AT_RETRY = -123,       /* the sensor is starting: ask again */
  AT_NO_DEVICE = -126,   /* no sensor plugged */
  AT_FAILED = -127
};

/* Message codes (the first field of every message). */
enum {
  AT_MSG_FINGER = 1,
  AT_MSG_SWIPE_END = 5,
  AT_MSG_NO_CORE = 10, /* end of a swipe whose print shows no core */
  AT_MSG_TIMEOUT = 12, /* no finger yet; the acquisition goes on */
  AT_MSG_FAKE_FINGER = 14
};

typedef struct ATMessage {
  uint16_t code;
  uint16_t reserved;
  int32_t value;
} ATMessage;

typedef void (*ATEventCallback)(void* context, ATMessage* message);

/* The first work area of ATGetSliceData: the slice buffer's size in bytes
   (given) and the number of slices written (returned); never more than fit. */
typedef struct ATSliceRequest {
  uint32_t capacity;
  uint32_t written;
} ATSliceRequest;
/* The second work area: AT_SLICE_BYTES bytes the library decodes each slice in. */

AT_API int32_t ATInit(void);
AT_API int32_t ATOpenSensorW(const wchar_t* name, int32_t mode);
AT_API int32_t ATCloseSensor(void);
AT_API int32_t ATClose(void);
AT_API int32_t ATGetImageBufferSize(void);
AT_API int32_t ATGetImagePixelBufferSize(void);
AT_API int32_t ATBeginAcquireImage(ATEventCallback callback, void* context, int32_t flags, int32_t reserved);
AT_API int32_t ATAbortTransaction(void);
AT_API int32_t ATEndAcquireImage(uint8_t* acquisition);
AT_API int32_t ATCopyImagePixels(const uint8_t* acquisition, uint8_t* pixels, int32_t size);
AT_API int32_t ATGetImageXYSizes(const uint8_t* acquisition, int32_t* width, int32_t* height);
AT_API int32_t ATReleaseMessage(ATMessage* message);
AT_API int32_t ATResample200(const uint8_t* source, uint8_t* target, int32_t width, int32_t height);
AT_API int32_t ATSetAsyncEventNotification(int32_t on);
AT_API int32_t ATGetSliceData(const uint8_t* acquisition, ATSliceRequest* request, uint8_t* work, uint8_t* slices);
AT_API int32_t ATGetSwipeInfo(const uint8_t* acquisition, int32_t* sliceCount, int32_t* sliceWidth,
                              int32_t* sliceHeight);

/* Scripting of the simulated sensor. The swipe covers the print's rows
   [top, top + 16 + the sum of the slices' steps) and the columns
   [left, left + 192), moved sideways by `drift` columns every `driftEvery`
   slices; pixels outside the print are white. Moving down (upward 0) the
   sensor sees the finger turned by 180 degrees and each slice's new rows
   come at its bottom; moving up (upward 1) it sees it upright and the new
   rows come at its top. */
typedef struct ATSimScript {
  int32_t retryOpens;      /* opens that answer AT_RETRY first */
  int32_t openAnswer;      /* 0: the sensor opens */
  int32_t beginAnswer;     /* 0: the acquisition starts */
  int32_t timeoutMessages; /* AT_MSG_TIMEOUT messages before the finger; -1: no finger ever comes */
  int32_t delayMs;         /* between two messages */
  int32_t endMessage;      /* AT_MSG_SWIPE_END or AT_MSG_NO_CORE */
  int32_t fakeFinger;      /* AT_MSG_FAKE_FINGER before the end */
  int32_t endAnswer;       /* ATEndAcquireImage's answer (AT_OK: the swipe) */
  int32_t sliceAnswer;     /* ATGetSliceData's answer */
  int32_t upward;
  int32_t top, left;
  int32_t slices;          /* moving slices of the swipe */
  int32_t steps[8];        /* rows moved between two slices, repeated in turn */
  int32_t stepCount;       /* 0: 3 rows each */
  int32_t drift, driftEvery;
  int32_t stillBefore, stillAfter; /* slices of a resting finger before and after the swipe */
  int32_t white;           /* every slice white (no finger on the sensor) */
  int32_t unplugAfterMs;   /* > 0: unplugged this long after the finger came; the swipe then ends */
  int32_t unplugged;       /* no sensor plugged */
  int32_t imageBufferSize; /* ATGetImageBufferSize's answer (AT_ACQUISITION_BYTES) */
} ATSimScript;

typedef struct ATSimCounters {
  int32_t inits, closes, opens, sensorCloses, begins, aborts, ends, outstanding;
  int32_t lastSlices; /* slices of the last swipe handed out */
} ATSimCounters;

/* The default: a synthetic 300 x 420 print, swipe of 100 slices moving
   down 3 rows each from row 40, column 54, messages 20 ms apart. */
AT_API void atSimDefaultScript(ATSimScript* script);
AT_API void atSimSetScript(const ATSimScript* script); /* NULL: the default */
/* The print the swipes cut (copied); NULL: the synthetic one. */
AT_API void atSimSetPrint(const uint8_t* pixels, int32_t width, int32_t height);
AT_API void atSimGetCounters(ATSimCounters* counters);

#ifdef __cplusplus
}
#endif

#endif
