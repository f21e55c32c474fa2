/* ridgext: minutiae extraction from a 256 x 300 grey SensorImage into scrambled
   minutia templates, template quality, deviation thresholds and the expert
   entry points. All state is process-wide; a buffer handed out by this library
   is freed by its own free functions. Templates are n MinutiaRecords (6 x n
   bytes) scrambled with the library's template key. */
#ifndef FP_RIDGEXT_H
#define FP_RIDGEXT_H

#include <stddef.h>
#include <stdint.h>

#include "ridgetypes.h"
#include "sensorimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RIDGEXT_API __attribute__((visibility("default")))

/* Selects the sensor mode from the flag word (0x02 card: 2, else 0x04 USB: 4,
   else 0x200 swipe: 512, else 0) and binds sensor control's background clearing.
   Returns 256. */
RIDGEXT_API int ridgextInit(SensorFlags flags);

/* Extracts up to max (20..60) minutiae of image into out (6 x max bytes) as a
   scrambled template. Returns the count, -2 bad argument, -4 extraction failed,
   -1 out of memory. */
RIDGEXT_API int ridgextGetMinutiae(const SensorImage* image, uint8_t* out, int max);

/* The legacy extractor's entry; answers -2 in this build. */
RIDGEXT_API int ridgextGetMinutiaeOld(const SensorImage* image, uint8_t* out, int max);

/* Writes x and y of each of the n records of the scrambled template into out
   (2 x n values). Writes nothing for a NULL template or out, or n <= 0. */
RIDGEXT_API void ridgextGetMinutiaePos(const uint8_t* tmpl, int n, uint16_t* out);

/* Quality level 0 (best) .. 4 of a scrambled template of n records, or -1 when
   n is negative, memory is short or every quality byte is 0. */
RIDGEXT_API int ridgextQualityLevel(const uint8_t* tmpl, int n);
/* The quality value (0..100 and above) the last ridgextQualityLevel left. */
RIDGEXT_API int ridgextQualityLevelValue(void);

/* Zero-filled block of n x 6 bytes for n in 20..60, else NULL. */
RIDGEXT_API void* ridgextAlloc(int n);
/* Frees a block of ridgextAlloc; NULL is ignored. */
RIDGEXT_API void ridgextFree(void* block);
/* Usable size of a block of ridgextAlloc as the heap reports it; 0 for NULL. */
RIDGEXT_API size_t ridgextAllocSize(void* block);

/* Each non-NULL argument: -1 re-reads that key from .\ridgext.ini and writes the
   value back, any other value becomes the threshold. Any value below -1 returns
   -1 and changes nothing. Returns 0. */
RIDGEXT_API int ridgextChangeDevThreshold(int* threshold, int* thresholdKus, int* subThreshold);
/* 1 sets THRESHOLD to 18, 0 re-reads it from the INI (0); other selectors -1. */
RIDGEXT_API int ridgextSetDevThreshold(int selector);

/* ISO/IEC 19794-2 conversion; answers -2 (with *count 0) in this build. */
RIDGEXT_API int ridgextChangeFormat(void** result, const void* input, int mode, int* count);
RIDGEXT_API void ridgextReleaseChangedData(void* data, int mode, int count);

/* The current extractor: *out receives a malloc-ed array of plain records
   (free with xtrfree). Returns the count (4..60), -2, -4 or -1; on failure *out
   is NULL. */
RIDGEXT_API int xtrtk10(const SensorImage* image, MinutiaRecord** out);
/* The legacy extractor; answers -2 with *out NULL in this build. */
RIDGEXT_API int xtrtk10_old(const SensorImage* image, MinutiaRecord** out);
/* Frees an array of xtrtk10 or xtrtk10_old: 1 for NULL, else 0. */
RIDGEXT_API int xtrfree(void* records);

/* Registers a 256 x 300 buffer for view slot 0..6 (NULL unregisters). The
   extractor writes slot 6 the smoothed grey image (FILTER 0), slot 0 the binary
   image, slot 1 the thinned image, slot 5 the repaired skeleton. */
RIDGEXT_API void fp_ViewImgAlloc(int slot, uint8_t* buffer);
/* Registers the caller's record (the pointer only; NULL unregisters). */
RIDGEXT_API void fp_ProcWorkAlloc(ProcWorkRecord* record);
/* With a record registered: words 0-1 into the record, words 2-9 the legacy
   extractor's parameters (a radius R in words 4-5 outside 8.0..12.0 is refused). */
RIDGEXT_API void fp_ProcWorkSet(const int32_t values[10]);
RIDGEXT_API void fp_ProcWorkGet(int32_t values[10]);

#ifdef __cplusplus
}
#endif

#endif
