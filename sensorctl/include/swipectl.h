/* Swipe control (libswipectl.so, SWIPECTL.DLL): the swipe sensor through the
   swipe-sensor API, one call at a time on the whole machine. Answers are the
   API's statuses (100 success, 101 available, 102 cannot open, 103 capture
   ready, 104 pending or timed out), 0 for a written image, 1 for its own
   failures (a lock that cannot be taken included). A locked call waits for
   the call of another process as long as that call's own time-out allows (a
   capture's or query's), plus 30 s, before it gives up. Self-contained C. */
#ifndef FP_SWIPECTL_H
#define FP_SWIPECTL_H

#include <stdint.h>

#include "sensorimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SWIPECTL_API __attribute__((visibility("default")))

/* Progress callback (code, data); answer 0 stops the running capture or query.
   Codes: 0 finger-position report, 1 first report with the finger on, 2 first
   report without it, 3 a report whose second state is 101 (codes 0 to 3 carry
   the FingerPositionRecord), 4 capture complete (the SwipeCaptureRecord). */
typedef int (*SwipeCaptureCallback)(int code, const void* data);

/* Bytes FPSZYN_GetDriverVersion may write (text and its NUL). */
#define SWIPECTL_DRIVER_VERSION_SIZE 64
/* Bytes of each buffer of FPSZYN_GetSensorInfo. */
#define SWIPECTL_INFO_SIZE 512
/* Output lines of FPSZYN_GetImageReconstruction (240 bytes each) at most. */
#define SWIPECTL_MAX_OUT_LINES 400

SWIPECTL_API void FPSZYN_SensorPowerOn(void);
SWIPECTL_API void FPSZYN_SensorPowerOff(void);
SWIPECTL_API int FPSZYN_CheckSensorStatus(void);
SWIPECTL_API int FPSZYN_GetSensorInfo(void* info, void* config);
SWIPECTL_API void FPSZYN_GetDriverVersion(char* text);
SWIPECTL_API int FPSZYN_SetCaptureMode(int mode);
SWIPECTL_API int FPSZYN_SetOpenMode(int mode);
SWIPECTL_API void FPSZYN_SetLED(int a, int b);
SWIPECTL_API int FPSZYN_GetFPImage(SensorImage* image, unsigned timeoutMs);
SWIPECTL_API int FPSZYN_GetFPImageEx(SensorImage* image, unsigned timeoutMs, SwipeCaptureCallback callback);
SWIPECTL_API int FPSZYN_GetQueryFPImage(unsigned timeoutMs);
SWIPECTL_API int FPSZYN_GetQueryFPImageEx(unsigned timeoutMs, SwipeCaptureCallback callback);
/* `out` holds SWIPECTL_MAX_OUT_LINES x 240 bytes; *outLines receives the count. */
SWIPECTL_API void FPSZYN_GetImageReconstruction(const uint8_t* lines, int n, const uint8_t* rates, uint8_t* out,
                                                int* outLines);
/* 1 when the calling thread's last locked call could not take the call lock
   (its answer 1 then says nothing about the sensor), else 0. */
SWIPECTL_API int FPSZYN_LockFailed(void);
/* `out` holds 256 x 300 bytes. */
SWIPECTL_API void FPSZYN_BinarizeImage(const uint8_t* image, int lines, int width, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
