/* The multi-sensor fingerprint SDK (libhollissdk.so): one C interface over
   several vendors' sensors, with its own extraction and matching engine and a
   4096-byte stored template.

   Results: 0 or positive for success, negative codes for failure. A null
   session or a null required pointer gives -1 before anything else happens.

   Records that hold pointers (HoBioImage, HoBioTemplateBuffer) use the native
   64-bit layout; the stored template is a byte format of its own and may be
   kept in files or databases as it is. */
#ifndef HOLLISSDK_H
#define HOLLISSDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sensor type codes given to HoBioSDK_Init. */
enum {
  HOBIO_SENSOR_DUMMY = 1000,     /* no device; reads end with the result injected by a test */
  HOBIO_SENSOR_ATMEL = 1001,
  HOBIO_SENSOR_CLEARVANE = 1003,
  HOBIO_SENSOR_FUJITSU = 1004,
  HOBIO_SENSOR_AES2501 = 1005,
  HOBIO_SENSOR_MBF310 = 1006,
  HOBIO_SENSOR_ZYN101 = 1007,
  HOBIO_SENSOR_UPEK_TCS3 = 1009
};

/* Window messages posted to the window that started a read (wParam and lParam 0),
   and to the other registered windows when a window claims the reads
   (lParam: the claiming process's session handle, meaningless elsewhere). */
#define HOBIO_WM_READDONE 1035
#define HOBIO_WM_FINGERDETECTED 1036
#define HOBIO_WM_TIMEOUT 1037
#define HOBIO_WM_READCLAIMED 1038

/* Notification events for HoBioSDK_AddNotification. */
enum {
  HOBIO_EVENT_READDONE = 0,
  HOBIO_EVENT_READSTARTED = 1,
  HOBIO_EVENT_READABORTED = 2,
  HOBIO_EVENT_FIRSTTIMEOUT = 3,
  HOBIO_EVENT_TIMEOUT = 4,
  HOBIO_EVENT_GRABBEGIN = 5,
  HOBIO_EVENT_GRABEND = 6,
  HOBIO_EVENT_FINGERDETECTED = 8
};

#define HOBIO_TEMPLATE_BYTES 4096

typedef void* HoBioSession;    /* from HoBioSDK_Init; one session per process */
typedef uint32_t HoBioWindow;  /* a window of the platform's message layer */

/* The caller's image: width x height bytes of 8-bit grey, row by row, owned by the caller. */
typedef struct HoBioImage {
  int32_t width;
  int32_t height;
  int32_t resolution; /* dots per inch */
  uint8_t* pixels;
} HoBioImage;

/* Receives the stored template: buffer of at least 4096 bytes; length set to 4096. */
typedef struct HoBioTemplateBuffer {
  int32_t length;
  uint8_t* buffer;
} HoBioTemplateBuffer;

/* Opens the session. imageOnly nonzero: no sensor (enrol and verify caller
   images). kind 1..3: the security level of enrolment and verification. Returns
   the session with *error 0, or null with *error -3 (no session: unknown or
   unusable sensor, or a session already open in this process) or the sensor's
   open code. */
HoBioSession HoBioSDK_Init(int32_t typeCode, int32_t imageOnly, int32_t kind, int32_t* error);
void HoBioSDK_Terminate(HoBioSession session);

/* Registers `window`, wires its notifications and starts the background read
   (timeout in milliseconds, -1 none): 0 started, -4 table or read failed. */
int32_t HoBioSDK_StartRead(HoBioSession session, HoBioWindow window, int32_t timeout);
int32_t HoBioSDK_StopRead(HoBioSession session);
/* Polls the background read: 0 image copied; -13 still reading; 1 time-out
   without finger; -10/-11/-12 and 10/11/12 vendor results; -100 failed or
   aborted; -102 no sensor. */
int32_t HoBioSDK_ReadImage(HoBioSession session, HoBioImage* image);
int32_t HoBioSDK_InitNotification(HoBioSession session);
/* byThread nonzero: *target is a thread id, else a window. 0 (also when the table is full). */
int32_t HoBioSDK_AddNotification(HoBioSession session, int32_t byThread, int32_t event, int32_t message,
                                 int32_t* target);

/* Enrolment: states 1 opened, 2 more samples, 3 template ready, 4 ended
   without template, 5 failed (the error output says why). */
int32_t HoBioSDK_OpenEnroll(HoBioSession session);
int32_t HoBioSDK_DoEnroll(HoBioSession session, HoBioImage* image, float* progress, int32_t* hint,
                          int32_t* error);
/* 0 with the template copied; 5 before the enrolment is complete. */
int32_t HoBioSDK_CloseEnroll(HoBioSession session, HoBioTemplateBuffer* out);
int32_t HoBioSDK_CancelEnroll(int32_t flag);
/* 1 good, 2 poor, 3 failed. */
int32_t HoBioSDK_CheckQuality(HoBioSession session, HoBioImage* image);
/* count 1..10 templates of 4096 bytes each, one after the other: 2 matched,
   3 no match, 4 no decision, 5 failed; best score and its index. */
int32_t HoBioSDK_Verify(HoBioSession session, HoBioImage* image, int32_t count, int32_t reserved,
                        const uint8_t* templates, int32_t* score, int32_t* index, int32_t* error);
int32_t HoBioSDK_USBCaptureSpeed(int32_t flag, int32_t* a, int32_t* b);
void HoBioSDK_Activate(void);
void HoBioSDK_Deactivate(void);
int32_t HoBioSDK_ExitWindow(void);
/* Feature extraction without a session (500 dpi). *length in: the output's size
   (at least 8192); out: a 12-byte header {u8 kind 2, 3 zero bytes, u32 offset
   12, i32 package length} and the package. 1 good, 2 poor, 3 failed. */
int32_t HoBioSDK_ExtractSPK(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                            uint8_t* output, int32_t* length, int32_t* error);
/* One-to-one verification without a session: 1 match, else 0. */
int32_t HoBioSDK_VerifyImgDir(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                              const uint8_t* storedTemplate, int32_t reserved, int32_t* score, int32_t* index,
                              int32_t* error);

#ifdef __cplusplus
}
#endif

#endif
