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

/* The legacy extractor's entry: up to max (20..60) minutiae into out as a
   scrambled template. An out buffer that begins with the letters "EN" takes
   the image as it is with the default binarisation (-8, 8, 8.0); otherwise the
   image is pre-filtered by the sensor flags of ridgextInit and binarised with
   the set last given to fp_ProcWorkSet (-1, 1, 0.0 before any). Returns the
   count, -2 bad argument, -3 too little contrast, -4 too weak, -1 out of
   memory, -71..-80 skeleton graph inconsistent. */
RIDGEXT_API int ridgextGetMinutiaeOld(const SensorImage* image, uint8_t* out, int max);

/* Writes x and y of each of the n records of the scrambled template into out
   (2 x n values). Writes nothing for a NULL template or out, or n <= 0. */
RIDGEXT_API void ridgextGetMinutiaePos(const uint8_t* tmpl, int n, uint16_t* out);

/* Quality level 0 (best) .. 4 of a scrambled template of n records, or -1:
   when n is negative, the template is NULL while n is above 0, or memory is
   short (the quality value stays), and when no quality byte is above 0, no
   records at all included (the quality value becomes 0). */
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

/* One finger view on the library side. It holds a pointer, so it has the
   native layout: 16 bytes on x86-64 (pointer 0, count 8, position 12). */
typedef struct TemplateEntry {
  uint8_t* minutiae;       /* scrambled MinutiaTemplate of count records */
  int32_t count;           /* 0..60 */
  uint8_t fingerPosition;  /* 0 unknown, 1..10 the ISO/IEC 19794-2 finger codes */
  uint8_t reserved[3];
} TemplateEntry;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(TemplateEntry) == 16, "TemplateEntry is 16 bytes on 64-bit");
static_assert(offsetof(TemplateEntry, count) == sizeof(void*), "count follows the pointer");
static_assert(offsetof(TemplateEntry, fingerPosition) == sizeof(void*) + 4, "position follows the count");
#endif

/* ISO/IEC 19794-2:2005 finger minutiae record conversion.
   Coordinates: the record's origin is the image's top left corner and its y
   runs down the image, as the library's does, so x and y pass unchanged both
   ways (mode 1 writes a value above 16383 as 16383; mode 2 keeps the record's
   values 0..16383 even outside the 256 x 300 image). The record's angle turns
   counter-clockwise and the library's direction clockwise as the image is
   seen (64 points down), both in 256 steps a turn: each becomes 256 minus the
   other (0 stays 0). Minutia type bits are written 00 and ignored when read;
   minutia qualities pass unchanged (255 stays 255).
   Mode 1: input is an array of *count TemplateEntry; *result receives a new
   record; returns its length in bytes, -1 out of memory, -2 bad argument (NULL
   result or count, a NULL template with a count, more than 255 entries, a count
   outside 0..60, a finger position above 10). *count is not changed.
   Mode 2: input is a record; it is read only as far as its length field (bytes
   8-11) allows, and a record shorter than its views claim is refused. *result
   receives a new TemplateEntry array and *count its length; returns the bytes
   handed out, sizeof(TemplateEntry) per entry plus 6 per minutia (0 with no
   views), -1 out of memory, -2 malformed record (too short, a view past the
   end, more than 60 minutiae, a finger position above 10).
   Any failure hands nothing out: *result NULL, *count 0 (mode 2).
   Other modes: *count 0, -2. Free the result with ridgextReleaseChangedData. */
RIDGEXT_API int ridgextChangeFormat(void** result, const void* input, int mode, int* count);
/* Mode 1 frees a record; mode 2 frees the templates of the first count entries
   and the entry array; other modes do nothing. */
RIDGEXT_API void ridgextReleaseChangedData(void* data, int mode, int count);

/* The current extractor: *out receives a malloc-ed array of plain records
   (free with xtrfree). Returns the count (4..60), -2, -4 or -1; on failure *out
   is NULL. */
RIDGEXT_API int xtrtk10(const SensorImage* image, MinutiaRecord** out);
/* The legacy extractor on a copy of image (the caller's pixels stay): *out
   receives a malloc-ed array of plain records, strongest first (free with
   xtrfree). Returns the count, or -2, -3, -4, -71..-80 as
   ridgextGetMinutiaeOld, with *out NULL. */
RIDGEXT_API int xtrtk10_old(const SensorImage* image, MinutiaRecord** out);
/* Frees an array of xtrtk10 or xtrtk10_old: 1 for NULL, else 0. */
RIDGEXT_API int xtrfree(void* records);

/* Registers a 256 x 300 buffer for view slot 0..6 (NULL unregisters). The
   extractor writes slot 6 the smoothed grey image (FILTER 0), slot 0 the binary
   image, slot 1 the thinned image, slot 5 the repaired skeleton. The legacy
   extractor, when word 0 of the registered ProcWorkRecord is not 0, writes
   whole 256 x 300 images: slot 6 the smoothed grey image, slots 0, 1 and 5 the
   labels (0 dark, 1 neutral, 2 bright) after binarisation, thinning and the
   skeleton graph. Slots 2 to 4 are written by neither extractor. */
RIDGEXT_API void fp_ViewImgAlloc(int slot, uint8_t* buffer);
/* Registers the caller's record (the pointer only; NULL unregisters). */
RIDGEXT_API void fp_ProcWorkAlloc(ProcWorkRecord* record);
/* With a record registered: words 0-1 into the record, words 2-9 the legacy
   extractor's parameters. A radius R in words 4-5 is refused (the radius stays)
   when it is not finite, rounds below 7 while large enough for a probe circle
   (R x pi/2 of 1 or more), or is about 12.44 or more, where the retry's R + 1
   gives a probe circle wider than the distance table. */
RIDGEXT_API void fp_ProcWorkSet(const int32_t values[10]);
RIDGEXT_API void fp_ProcWorkGet(int32_t values[10]);

#ifdef __cplusplus
}
#endif

#endif
