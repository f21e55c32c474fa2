/* The UPEK TCS3 sensor library (iaapi.dll on Windows, libiaapi.so here): the
   calls the multi-sensor SDK makes and the answers it relies on, and the
   scripting of the simulated sensor behind the stand-in. Self-contained C. */
#ifndef IAAPI_H
#define IAAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(IA_BUILDING_API)
#define IA_API __attribute__((visibility("default")))
#else
#define IA_API
#endif

#define IA_WIDTH 248
#define IA_HEIGHT 356

/* Answers. */
enum {
  IA_OK = 0,
  IA_ERR_ABORTED = -6,
  IA_ERR_MEMORY = -1010,
  IA_ERR_NO_FINGER = -1050, /* no finger within the time-out */
  IA_ERR_DEVICE_GONE = -1057,
  IA_ERR_DEVICE_LOST = -1058,
  IA_ERR_BAD_IMAGE = -1062,
  IA_ERR_NO_DEVICE = -1065,
  IA_ERR_COMM = -1069
};

/* The caller's memory functions, used for every block the library hands out. */
typedef struct IAMemoryFunctions {
  void* (*allocate)(uint32_t size);
  void (*release)(void* block);
} IAMemoryFunctions;

/* A grabbed image block: byteCount bytes of pixels follow the count. */
typedef struct IAImageBlock {
  uint32_t byteCount;
  uint8_t pixels[1];
} IAImageBlock;

IA_API int IAInitialize(const IAMemoryFunctions* memory);
IA_API int IAOpen(const char* port, int32_t* device);
IA_API int IASetGUICallbacks(int32_t device, void* a, void* b, void* c, void* d);
/* One image into *block (release it with IAFree): waits at most timeoutMs
   (negative: without limit) for a finger. */
IA_API int IAGrab(int32_t device, int32_t mode, int32_t timeoutMs, int32_t count, IAImageBlock** block, void* a,
                  void* b);
IA_API int IAInfo(int32_t device, void* info);
IA_API int IAFree(void* block);
IA_API int IAClose(int32_t device);
IA_API int IATerminate(void);

/* Scripting of the simulated sensor. */
typedef struct IASimScript {
  int32_t openAnswer;     /* 0: the sensor opens */
  int32_t noFingerGrabs;  /* grabs that answer no finger before one delivers */
  int32_t grabMs;         /* how long a grab takes */
  int32_t grabAnswer;     /* 0: deliver an image; else this answer (after grabMs) */
} IASimScript;

typedef struct IASimCounters {
  int32_t initializes, opens, grabs, frees, closes, terminates, outstanding;
} IASimCounters;

IA_API void iaSimSetScript(const IASimScript* script); /* NULL: the default (all zero, grabs of 50 ms) */
/* The image a grab delivers, IA_WIDTH x IA_HEIGHT grey; NULL: the built-in ring pattern. */
IA_API void iaSimSetImage(const uint8_t* pixels);
IA_API void iaSimGetCounters(IASimCounters* counters);

#ifdef __cplusplus
}
#endif

#endif
