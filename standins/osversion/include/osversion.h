/* The Windows version that the sensor-control libraries decide by
   (GetVersionExA on Windows). Tests set it; the default is Windows Vista,
   the newest version the libraries know by name. Self-contained C. */
#ifndef FP_OSVERSION_H
#define FP_OSVERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSVERSION_API __attribute__((visibility("default")))

enum { OS_PLATFORM_WIN32S = 0, OS_PLATFORM_WIN9X = 1, OS_PLATFORM_NT = 2, OS_PLATFORM_OTHER = 3 };

typedef struct OsVersionInfo {
  int32_t platform; /* OS_PLATFORM_* */
  int32_t major;
  int32_t minor;
} OsVersionInfo;

/* 1 and the version, or 0 when the version cannot be read. */
OSVERSION_API int osGetVersion(OsVersionInfo* info);
/* NULL restores the default; `info` with a negative platform makes every read fail. */
OSVERSION_API void osSetVersion(const OsVersionInfo* info);

#ifdef __cplusplus
}
#endif

#endif
