/* Records shared by the extraction library (ridgext) and the matcher library
   (ridgematch). */
#ifndef FP_RIDGETYPES_H
#define FP_RIDGETYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One minutia, 6 bytes, packed, little-endian. A MinutiaTemplate is n of these
   back to back (6 x n bytes, no header), scrambled as a whole; the count
   always travels beside it. */
#pragma pack(push, 1)
typedef struct MinutiaRecord {
  uint16_t x;        /* column in the 256 x 300 SensorImage */
  uint16_t y;        /* row in the SensorImage */
  uint8_t direction; /* 256 steps a turn; 0 towards growing x, 64 down the image */
  uint8_t quality;   /* 0..254 neighbourhood consistency; 255: no minutia within 16 pixels */
} MinutiaRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(MinutiaRecord) == 6, "MinutiaRecord is 6 bytes");
#endif

#define PROC_WORK_WORDS 78

/* Caller-owned record of switches and parameters of the expert entry points
   (fp_ProcWork* of ridgext, fp_ProcWork*2 of ridgematch): 32-bit words. */
typedef struct ProcWorkRecord {
  int32_t words[PROC_WORK_WORDS];
} ProcWorkRecord;

#ifdef __cplusplus
}
#endif

#endif
