/* The SecuGen device library's interface (sgfu03m.dll on Windows,
   libsgfu03m.so here): sensor objects made by CreateISensor and called
   through their function table by position, with the object as the first
   argument. A finger placed on a device whose finger events are on posts
   WM_SECUGEN_EVENT to the registered window. Self-contained C. */
#ifndef SGFU03M_H
#define SGFU03M_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SG_BUILDING_API)
#define SG_API __attribute__((visibility("default")))
#else
#define SG_API
#endif

/* Answers: 0 success, anything else a failure. */
enum {
  SG_OK = 0,
  SG_ERROR_CREATION_FAILED = 1,
  SG_ERROR_FUNCTION_FAILED = 2,
  SG_ERROR_INVALID_PARAM = 3,
  SG_ERROR_DEVICE_NOT_FOUND = 55,
  SG_ERROR_NOT_OPEN = 56
};

#define SG_IMAGE_WIDTH 260
#define SG_IMAGE_HEIGHT 300
/* wParam low word: 1 finger on; lParam: const SgEventRecord*, valid for the
   life of the process. */
enum { WM_SECUGEN_EVENT = 0x8100, SG_EVENT_FINGER_ON = 1 };

/* One attached device, as the list entry gives it. */
typedef struct SgDeviceRecord {
  uint32_t index;
  char id[16]; /* identifier text; NUL-terminated only when shorter than 16 */
} SgDeviceRecord;

/* What a finger event points to. */
typedef struct SgEventRecord {
  uint32_t deviceIndex;
  char id[16]; /* as in SgDeviceRecord */
  uint8_t reserved[36];
} SgEventRecord;

typedef struct SgSensor SgSensor;

/* The entries the client uses, by their position in the table. */
enum {
  SG_ENTRY_OPEN_DEVICE = 1,   /* int (SgSensor*, int deviceIndex, int reserved 0) */
  SG_ENTRY_CAPTURE = 21,      /* int (SgSensor*, uint8_t* image 260 x 300, int dpi 500, int 0, int quality 50) */
  SG_ENTRY_LIST_DEVICES = 26, /* int (SgSensor*, int* count, const SgDeviceRecord** records) */
  SG_ENTRY_FINGER_EVENTS = 31, /* int (SgSensor*, int on, uint32_t window, int reserved 0) */
  SG_TABLE_ENTRIES = 40
};

typedef int (*SgOpenDeviceFn)(SgSensor*, int, int);
typedef int (*SgCaptureFn)(SgSensor*, uint8_t*, int, int, int);
typedef int (*SgListDevicesFn)(SgSensor*, int*, const SgDeviceRecord**);
typedef int (*SgFingerEventsFn)(SgSensor*, int, uint32_t, int);

typedef struct SgSensorTable {
  void (*entries[SG_TABLE_ENTRIES])(void);
} SgSensorTable;

struct SgSensor {
  const SgSensorTable* table;
};

SG_API int CreateISensor(int kind, SgSensor** sensor);
SG_API int DestroyISensor(SgSensor* sensor);

#ifdef __cplusplus
}
#endif

#endif
