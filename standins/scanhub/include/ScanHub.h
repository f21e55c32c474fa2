/* The scanner manager's interface (ScanHub.dll on Windows, libScanHub.so here):
   reference-counted initialisation, the list of attached scanners, and capture
   by callback. Every call answers an int; negative is a failure. Callbacks run
   on a thread of the manager, never on the caller's. Self-contained C. */
#ifndef SCANHUB_H
#define SCANHUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HB_BUILDING_API)
#define HB_API __attribute__((visibility("default")))
#else
#define HB_API
#endif

/* Answers. */
enum {
  HB_OK = 0,
  HB_FAILED = -1,
  HB_OUT_OF_MEMORY = -2,
  HB_NOT_INITIALIZED = -3,
  HB_ARGUMENT_NULL = -4,
  HB_INVALID_ARGUMENT = -5,
  HB_INVALID_PARAMETER = -10,
  HB_PARAMETER_READ_ONLY = -11,
  HB_NOT_CAPTURING = -100,
  HB_ALREADY_CAPTURING = -101
};

/* Codes of the status callback. */
enum { HB_EVENT_PLUGGED = 1, HB_EVENT_UNPLUGGED = 2, HB_EVENT_ERROR = 3 };

/* Longest scanner id text, without its NUL. */
#define HB_MAX_ID 79

/* An image: 8-bit grey, width x height bytes, row by row, top row first; the
   pixels are valid only during the call. */
typedef void (*HbImageCallback)(const char* id, int width, int height, uint8_t* pixels, int resolution,
                                void* context);
typedef void (*HbStatusCallback)(const char* id, int code, void* context);

/* Counted: each successful HbInitialize needs one HbFinalize; the last one stops
   every capture. */
HB_API int HbInitialize(void);
HB_API int HbFinalize(void);
/* The number of attached scanners. */
HB_API int HbGetScannerCount(void);
/* The NUL-terminated id text of scanner `index` into `buffer` of `size` bytes;
   HB_INVALID_ARGUMENT when it does not fit. */
HB_API int HbGetScannerId(int index, char* buffer, int size);
/* From now on every image of scanner `id` goes to `image` (with `context`), and
   its plug events to `status` (which may be NULL). */
HB_API int HbStartCapturing(const char* id, HbImageCallback image, HbStatusCallback status, void* context);
/* No callback for `id` runs or starts after this returns (unless called from a
   callback itself, which then ends normally). */
HB_API int HbStopCapturing(const char* id);
/* Stops every capture: no more callbacks of any scanner. */
HB_API int HbRemoveMonitor(void);

#ifdef __cplusplus
}
#endif

#endif
