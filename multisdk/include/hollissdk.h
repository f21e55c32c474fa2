/* The multi-sensor fingerprint SDK (libhollissdk.so): one C interface over
   several vendors' sensors, with its own extraction and matching engine and a
   4096-byte stored template.

   Results: 0 or positive for success, negative codes for failure. A null
   session or a null required pointer gives -1 before anything else happens.
   A call with an error output sets it whenever it fails after these checks.
   Sizes the caller states (an image record's
   width x height, a buffer's length) bound every write into its buffers.

   Records that hold pointers (HoBioImage, HoBioTemplateBuffer) use the native
   64-bit layout; the stored template is a byte format of its own and may be
   kept in files or databases as it is. */
#ifndef HOLLISSDK_H
#define HOLLISSDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sensor type codes given to HoBioSDK_Init, with the size of the image a read
   delivers (width x height at 500 dpi; the MBF310 may deliver a smaller one).
   An image-only session takes any of them and also 1002 and 1008. */
enum {
  HOBIO_SENSOR_DUMMY = 1000,     /* 400 x 500; no device: reads end with the result injected by a test */
  HOBIO_SENSOR_ATMEL = 1001,     /* 400 x 500 */
  HOBIO_SENSOR_CLEARVANE = 1003, /* 256 x 360 */
  HOBIO_SENSOR_FUJITSU = 1004,   /* 256 x 300 */
  HOBIO_SENSOR_AES2501 = 1005,   /* 224 x 400 */
  HOBIO_SENSOR_MBF310 = 1006,    /* 224 x 400 at most */
  HOBIO_SENSOR_ZYN101 = 1007,    /* 280 x 400 */
  HOBIO_SENSOR_UPEK_TCS3 = 1009  /* 248 x 356 */
};

/* Codes shared by several calls. */
#define HOBIO_E_ARGUMENT (-1)      /* a null session or a null required pointer */
#define HOBIO_E_BUFFER_SMALL (-14) /* the caller's buffer is smaller than the result: nothing was written,
                                      and the caller's record now holds the size needed */
#define HOBIO_E_IMAGE (-37)        /* the image was refused: size (1..512 a side), pixels or sensor type */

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
typedef uint32_t HoBioWindow;  /* a window of the platform's message layer, or of HoBioSDK_CreateWindow */

/* The caller's image: width x height bytes of 8-bit grey, row by row, owned
   by the caller. HoBioSDK_ReadImage reads width x height as the size of the
   caller's buffer and writes the image's own size back. */
typedef struct HoBioImage {
  int32_t width;
  int32_t height;
  int32_t resolution; /* dots per inch */
  uint8_t* pixels;
} HoBioImage;

/* Receives the stored template: length in, the buffer's size (at least 4096);
   out, 4096, the template's size. */
typedef struct HoBioTemplateBuffer {
  int32_t length;
  uint8_t* buffer;
} HoBioTemplateBuffer;

/* Opens the session. imageOnly nonzero: no sensor (enrol and verify caller
   images). kind 1..3: the security level of enrolment and verification. Returns
   the session with *error 0, or null with *error -3 (no session: unknown or
   unusable sensor type, or a session already open in this process) or the
   sensor's open code (negative). */
HoBioSession HoBioSDK_Init(int32_t typeCode, int32_t imageOnly, int32_t kind, int32_t* error);
void HoBioSDK_Terminate(HoBioSession session);

/* Read notifications for callers without a window of their own: a window
   whose messages the SDK hands to `proc` on a thread of its own, one at a
   time, until HoBioSDK_DestroyWindow. `proc` gets every message from 0x0400
   (WM_USER) up to 0xBFFF posted to the window: the HOBIO_WM_* messages of a
   read it started, and those given to HoBioSDK_AddNotification. Returns the
   window for HoBioSDK_StartRead, or 0 when it cannot be made (or proc is null). */
typedef void (*HoBioNotifyProc)(void* context, HoBioWindow window, uint32_t message, int64_t lParam);
HoBioWindow HoBioSDK_CreateWindow(HoBioNotifyProc proc, void* context);
/* Ends the window and its thread; `proc` is not called any more once it
   returns (called from `proc` itself, after `proc` returns). 0, or -1 for a
   window that HoBioSDK_CreateWindow did not make (or that is destroyed already). */
int32_t HoBioSDK_DestroyWindow(HoBioWindow window);

/* Registers `window`, wires its notifications and starts the background read
   (timeout in milliseconds, -1 none, any other negative value passed at the
   first poll; the MBF310 (1006) takes seconds): 0 started, -1 null session or window 0,
   -4 table or read failed (also without a sensor). */
int32_t HoBioSDK_StartRead(HoBioSession session, HoBioWindow window, int32_t timeout);
/* 0 (also without a sensor), -1 null session. */
int32_t HoBioSDK_StopRead(HoBioSession session);
/* Polls the background read. When the read has ended with an image, the image
   is copied if image->width x image->height (the caller's buffer) holds it;
   either way the record then holds the image's width, height and resolution.
   A buffer too small gives HOBIO_E_BUFFER_SMALL, copies nothing and keeps the
   image for the next call, so a caller that does not know the size calls
   once with a 0 x 0 record and then with a buffer of the size returned.
   Results: 0 image copied; -13 still reading; 1 time-out without finger;
   10, 11, 12 (image copied) and -11, -12 (image copied), -10 (no image):
   vendor results; -14 buffer too small; -100 failed, aborted or no read
   running; -102 no sensor; -1 null session, image or pixel pointer. */
int32_t HoBioSDK_ReadImage(HoBioSession session, HoBioImage* image);
/* 0, -1 null session, -4 no sensor. */
int32_t HoBioSDK_InitNotification(HoBioSession session);
/* byThread nonzero: *target is a thread id, else a window. 0 (also when the
   table is full), -1 null session or target, -4 no sensor. */
int32_t HoBioSDK_AddNotification(HoBioSession session, int32_t byThread, int32_t event, int32_t message,
                                 int32_t* target);

/* Enrolment: states 1 opened, 2 more samples, 3 template ready, 4 ended
   without template, 5 failed (the error output says why); -1 null session or
   pointer. OpenEnroll: 1 or 5 (a kind outside 1..3), -1. */
int32_t HoBioSDK_OpenEnroll(HoBioSession session);
/* One sample (the template holds 500-dpi samples; the engine fails others):
   2, 3, 4 or 5, -1. *error: 0 or the sample's status (16, 21, 22, 23), the
   number of impressions when the template is ready, or on failure the reason:
   -10000 no enrolment open, HOBIO_E_IMAGE, or the engine's code (negative);
   -1 with a null pointer. */
int32_t HoBioSDK_DoEnroll(HoBioSession session, HoBioImage* image, float* progress, int32_t* hint,
                          int32_t* error);
/* 0 with the template copied; 5 before the enrolment is complete; -14 when
   out->length is below 4096 (nothing written, out->length set to 4096, the
   template kept); -1 null session, record or buffer. */
int32_t HoBioSDK_CloseEnroll(HoBioSession session, HoBioTemplateBuffer* out);
/* 0 when flag is nonzero, else -1. */
int32_t HoBioSDK_CancelEnroll(int32_t flag);
/* 1 good, 2 poor, 3 failed, 5 image refused (as HOBIO_E_IMAGE), -1 null session or image. */
int32_t HoBioSDK_CheckQuality(HoBioSession session, HoBioImage* image);
/* count 1..10 templates of 4096 bytes each, one after the other: 2 matched,
   3 no match, 4 no decision (poor image), 5 failed (*error: -10001 more than
   10 templates, -10004 kind, HOBIO_E_IMAGE, or the engine's code: -16 for no
   template), -1 null session, image or templates; best score and its index. */
int32_t HoBioSDK_Verify(HoBioSession session, HoBioImage* image, int32_t count, int32_t reserved,
                        const uint8_t* templates, int32_t* score, int32_t* index, int32_t* error);
/* 0 with both outputs 1 when flag and both pointers are nonzero, else -1. */
int32_t HoBioSDK_USBCaptureSpeed(int32_t flag, int32_t* a, int32_t* b);
void HoBioSDK_Activate(void);
void HoBioSDK_Deactivate(void);
/* 0. */
int32_t HoBioSDK_ExitWindow(void);
/* Feature extraction without a session (500 dpi). *length in: the output's size
   (at least 8192); out: a 12-byte header {u8 kind 2, 3 zero bytes, u32 offset
   12, i32 package length} and the package. 1 good, 2 poor, 3 failed (*error:
   the engine's code; with *length below 8192 nothing is written, neither the
   buffer nor *length nor *error), 5 image refused (*error HOBIO_E_IMAGE), -1
   null pixels, output or length. */
int32_t HoBioSDK_ExtractSPK(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                            uint8_t* output, int32_t* length, int32_t* error);
/* One-to-one verification without a session: 1 match, 0 no match or failed
   (*error says which: 0, or as HoBioSDK_Verify), -1 null pixels or template. */
int32_t HoBioSDK_VerifyImgDir(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                              const uint8_t* storedTemplate, int32_t reserved, int32_t* score, int32_t* index,
                              int32_t* error);

#ifdef __cplusplus
}
#endif

#endif
