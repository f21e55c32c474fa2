/* ridgematch: compares two minutia templates under security levels and selects
   the best of several enrolment samples. Templates are n MinutiaRecords (6 x n
   bytes), scrambled with the template key unless ridgematchUseNoEncryptData
   switched plain input on. State is process-wide. */
#ifndef FP_RIDGEMATCH_H
#define FP_RIDGEMATCH_H

#include <stdint.h>

#include "ridgetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RIDGEMATCH_API __attribute__((visibility("default")))

/* One enrolment sample. Holds a pointer, so it uses the native layout
   (16 bytes on 64-bit builds); it only passes through memory in one process. */
typedef struct SampleEntry {
  uint8_t* tmpl; /* MinutiaTemplate of count records */
  int32_t count;
} SampleEntry;

#if defined(__cplusplus) && defined(__LP64__)
static_assert(sizeof(SampleEntry) == 16, "SampleEntry uses the native 64-bit layout");
#endif

/* 1 match, 0 no match (also for counts outside 4..60), -2 out of memory or
   internal failure. a is the fixed side, b is tried in the allowed rotations. */
RIDGEMATCH_API int ridgematchVerifyMinutiae(const uint8_t* a, int na, const uint8_t* b, int nb);
/* 1 when pA matches e, else the result of a second attempt with pB. */
RIDGEMATCH_API int ridgematchVerifyMinutiaeEx(const uint8_t* e, int ne, const uint8_t* pA, int nA,
                                              const uint8_t* pB, int nB);
/* Runs ridgematchVerifyMinutiae and returns its score. */
RIDGEMATCH_API int ridgematchGetScore(const uint8_t* a, int na, const uint8_t* b, int nb);
/* The score of the last verification. */
RIDGEMATCH_API int ridgematchGetScoreAfter(void);
/* 0..5 selects a level (and its threshold); 6..100,000 become the threshold
   itself, kept until a level is selected; values below 0 or above 100,000
   change nothing. Returns the level in force. */
RIDGEMATCH_API int ridgematchSecurityLevel(int value);
/* out[0] score / 100, out[1..6] decision per level, out[7..12] threshold / 100
   per level. Returns the level in force. */
RIDGEMATCH_API int ridgematchVerifyResult(int out[13]);
/* 0 scrambled input, above 0 plain input; below 0 only queries. */
RIDGEMATCH_API int ridgematchUseNoEncryptData(int value);
/* 1..5 sets the rotation setting; any other value queries it. */
RIDGEMATCH_API int ridgematchAllowableRotate(int value);
/* Index of the best sample; -1 bad count (below 1 or above 60), fewer than 2
   samples or a pair that does not match; -2 out of memory; -3 best sample has
   fewer than 15 minutiae. */
RIDGEMATCH_API int ridgematchSelectMinutiae(SampleEntry* entries, int n);
/* Verification of two plain templates. */
RIDGEMATCH_API int sho511low(const uint8_t* a, int na, const uint8_t* b, int nb);
/* Sample selection on plain templates. */
RIDGEMATCH_API int to6erabu(SampleEntry* entries, int n);

RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkAlloc2(ProcWorkRecord* record);
RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkSet2(void);
RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkGet2(void);

#ifdef __cplusplus
}
#endif

#endif
