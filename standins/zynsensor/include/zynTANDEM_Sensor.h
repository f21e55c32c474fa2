/* The swipe-sensor API (zynTANDEM_Sensor.dll on Windows, libzynTANDEM_Sensor.so
   here): the calls, answers and records that the swipe control library, the
   stand-in and the multi-sensor SDK share. Self-contained C. */
#ifndef ZYNTANDEM_SENSOR_H
#define ZYNTANDEM_SENSOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZYN_BUILDING_API)
#define ZYN_API __attribute__((visibility("default")))
#else
#define ZYN_API
#endif

/* Answers of every call. */
enum {
  ZYN_SUCCESS = 100,
  ZYN_SENSOR_AVAILABLE = 101,
  ZYN_CANNOT_OPEN = 102,
  ZYN_CAPTURE_READY = 103,
  ZYN_CAPTURE_PENDING = 104, /* also: timed out */
  ZYN_FAILURE = 105,
  ZYN_INVALID_ARGUMENT = 106
};

/* Finger state in FingerPositionRecord: a finger lies on the sensor. */
#define ZYN_FINGER_ON 101
#define ZYN_FINGER_OFF 100

/* Data kinds of zynGetFingerprintData: 0 raw lines (size = line count),
   1 rate records (26 bytes a line), 2 to 6 reserved. */
#define ZYN_DATA_KINDS 7
#define ZYN_RAW_LINE_WIDTH 240
#define ZYN_RATE_RECORD_SIZE 26

typedef uint32_t ZynSensorHandle; /* 0: no sensor */

/* Capture record, exchanged with the API. It holds a pointer and so uses the
   native 64-bit layout: the pointer takes bytes 8 to 15, the words after it
   move up by four bytes against the 32-bit layout, the record stays 40 bytes. */
#pragma pack(push, 4)
typedef struct SwipeCaptureRecord {
  uint32_t version;      /* 0: 1 before every use */
  uint32_t reserved0;    /* 4 */
  uint8_t* image;        /* 8: captured image data, line after line */
  uint32_t lineCount;    /* 16 */
  uint32_t lineWidth;    /* 20: bytes a line, 200 or 240 */
  uint32_t request;      /* 24: 508 in the binarisation request */
  uint32_t reserved1;    /* 28 */
  uint32_t swipeStatus;  /* 32: SwipeStatus bits, written by swipe control */
  uint32_t rawLineCount; /* 36: written by swipe control */
} SwipeCaptureRecord;

/* Finger position, filled by zynGetFingerPosition: seven 32-bit words. */
typedef struct FingerPositionRecord {
  uint32_t version;     /* 0: 1 */
  uint32_t reserved0;   /* 4 */
  uint32_t fingerState; /* 8: 101 finger on the sensor */
  uint32_t reserved1;   /* 12 */
  uint32_t reserved2;   /* 16 */
  uint32_t position;    /* 20: position value */
  uint32_t secondState; /* 24: 101 leads to callback code 3 */
} FingerPositionRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(void*) == 8, "the capture record layout is the 64-bit one");
static_assert(sizeof(SwipeCaptureRecord) == 40, "SwipeCaptureRecord is 40 bytes");
static_assert(__builtin_offsetof(SwipeCaptureRecord, image) == 8, "image at byte 8");
static_assert(__builtin_offsetof(SwipeCaptureRecord, swipeStatus) == 32, "status at byte 32");
static_assert(__builtin_offsetof(SwipeCaptureRecord, rawLineCount) == 36, "raw count at byte 36");
static_assert(sizeof(FingerPositionRecord) == 28, "FingerPositionRecord is 28 bytes");
static_assert(__builtin_offsetof(FingerPositionRecord, fingerState) == 8, "state at byte 8");
static_assert(__builtin_offsetof(FingerPositionRecord, position) == 20, "position at byte 20");
static_assert(__builtin_offsetof(FingerPositionRecord, secondState) == 24, "second state at byte 24");
#endif

/* Progress callback (code, data): 0 asks the running capture to stop. */
typedef int (*ZynCaptureCallback)(int code, const void* data);

/* A binarised bitmap: 24-bit pixels (blue, green, red), rows bottom-up,
   3 x width bytes apart. Freed with zynDeleteBitmap. */
typedef struct ZynBitmap {
  int32_t width;
  int32_t height;
  uint8_t* bits;
} ZynBitmap;

ZYN_API int zynInitialize(int reserved, uint32_t* state);
ZYN_API int zynUninitialize(void);
ZYN_API int zynOpenSensor(int id, int reserved, int access, ZynSensorHandle* handle);
ZYN_API int zynCloseSensor(ZynSensorHandle handle);
ZYN_API int zynIsSensorAvailable(ZynSensorHandle handle);
ZYN_API int zynSetImageOrientation(int a, int b);
ZYN_API int zynSetCaptureMode(ZynSensorHandle handle, int mode);
ZYN_API int zynCapture(ZynSensorHandle handle, SwipeCaptureRecord* record);
ZYN_API int zynRawCapture(ZynSensorHandle handle, SwipeCaptureRecord* record);
ZYN_API int zynCaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record);
ZYN_API int zynStopCapture(ZynSensorHandle handle);
ZYN_API int zynGetFingerPosition(ZynSensorHandle handle, FingerPositionRecord* position);
ZYN_API int zynGetFingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size,
                                  uint32_t* extra);
ZYN_API int zynFreeFingerprintData(void* data);
ZYN_API int zynFreeCapturedFingerprint(SwipeCaptureRecord* record);
ZYN_API int zynGetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback);
ZYN_API int zynCancelGetFingerprint(void);
/* Texts are NUL-terminated when they fit, cut to size - 1 characters otherwise. */
ZYN_API int zynGetSensorInfo(int id, int reserved, char* buffer, int size);
ZYN_API int zynGetSensorConfiguration(ZynSensorHandle handle, char* buffer, int size);
ZYN_API int zynCreateBinarizedBitmap(const SwipeCaptureRecord* record, ZynBitmap** bitmap);
ZYN_API int zynDeleteBitmap(ZynBitmap* bitmap);

#ifdef __cplusplus
}
#endif

#endif
