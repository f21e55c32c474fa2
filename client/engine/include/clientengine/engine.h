// The capture client's fingerprint engine: extraction of an EngineTemplate from
// a grey image, comparison of two templates and generalisation of three
// captures of one finger, over one reference-counted default context.
//
// All entry points run in the caller's thread. Extraction, verification and
// generalisation may run from many threads at once over one context (each
// comparison works on state of its own); EngineInitialize and EngineFinalize
// must not run beside any other call. They never throw; failures are negative codes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Result codes (negative = failure).
enum {
  ENGINE_OK = 0,
  ENGINE_E_NOMATCH = -1,
  ENGINE_E_NOMEMORY = -2,
  ENGINE_E_NOTINITIALIZED = -3,
  ENGINE_E_NULLARGUMENT = -4,
  ENGINE_E_OUTOFRANGE = -5,
  ENGINE_E_RESOLUTION = -101,
  ENGINE_E_IMAGESIZE = -102,
  ENGINE_W_LOWQUALITY = -103,
  ENGINE_E_BADTEMPLATE = -3000,
};

// Capacity of the template buffer the entry points write into, and the
// largest template a holder or a decoder without an explicit length accepts.
enum { ENGINE_TEMPLATE_CAPACITY = 10000 };

// Sizes an EngineMatchResult may declare.
enum {
  ENGINE_MATCH_RESULT_SHORT = 20,
  ENGINE_MATCH_RESULT_PAIRS = 4120,
  ENGINE_MATCH_RESULT_FULL = 20132,
};

// One accepted pair of pairs of a comparison (16 bytes).
typedef struct EngineMatchPair {
  uint16_t firstA, secondA;  // minutia indices of the first template's pair
  uint16_t firstB, secondB;  // and of the second template's pair
  uint8_t score;
  uint8_t sameKindFirst, sameKindSecond;
  uint8_t deviationDiffFirst, deviationDiffSecond;
  uint8_t ridgeDiffFirst, ridgeDiffSecond;
  uint8_t spare;
} EngineMatchPair;

// Optional result record of EngineVerify. The caller sets `size` to 20, 4120
// or 20132 and provides that many bytes; the engine writes only those bytes.
typedef struct EngineMatchResult {
  uint32_t size;
  int32_t score;
  int32_t rotation;  // steps of 1.5 degrees, 0..239
  int32_t shiftX;
  int32_t shiftY;
  int32_t pairCount;  // matched minutia pairs, at most 1024
  uint16_t indexA[1024];
  uint16_t indexB[1024];
  int32_t tableCount;  // at most 1000
  EngineMatchPair table[1000];
  int32_t orientationSimilarity;  // per mille
  int32_t headerDifference;
} EngineMatchResult;

typedef struct EngineContext EngineContext;

// Creates the default context on the first call; returns the count before the call.
int EngineInitialize(void);
// Releases one reference; the last one frees the default context. Returns the new count.
int EngineFinalize(void);
// Extracts a template from `pixels` (width x height, 0 black .. 255 white) taken at
// `dpi`. `templateOut` must hold ENGINE_TEMPLATE_CAPACITY bytes. May write the
// processed image back into `pixels`. Result 0, ENGINE_W_LOWQUALITY (template
// still written) or an error. *sizeOut is untouched when extraction fails, else the
// template length or, when packing failed, the packer's negative code (also the result).
int EngineExtract(int width, int height, unsigned char* pixels, int dpi, unsigned char* templateOut,
                  int* sizeOut, EngineContext* context);
// Compares two templates, each read within ENGINE_TEMPLATE_CAPACITY bytes.
// 0: match, ENGINE_E_NOMATCH: no match, else an error. `result` may be null.
int EngineVerify(const unsigned char* templateA, const unsigned char* templateB, EngineMatchResult* result,
                 EngineContext* context);
// Merges three captures of one finger; returns the index (0..2) of the reference capture.
// *sizeOut as for EngineExtract.
int EngineGeneralize(int count, const unsigned char* const* templates, unsigned char* templateOut, int* sizeOut,
                     EngineContext* context);

// As EngineVerify and EngineGeneralize, with the byte length of each template.
int EngineVerifySized(const unsigned char* templateA, int lengthA, const unsigned char* templateB, int lengthB,
                      EngineMatchResult* result, EngineContext* context);
int EngineGeneralizeSized(int count, const unsigned char* const* templates, const int* lengths,
                          unsigned char* templateOut, int* sizeOut, EngineContext* context);

}  // extern "C"

static_assert(sizeof(EngineMatchPair) == 16);
static_assert(sizeof(EngineMatchResult) == 20132);
static_assert(offsetof(EngineMatchResult, score) == 4);
static_assert(offsetof(EngineMatchResult, rotation) == 8);
static_assert(offsetof(EngineMatchResult, shiftX) == 12);
static_assert(offsetof(EngineMatchResult, shiftY) == 16);
static_assert(offsetof(EngineMatchResult, pairCount) == 20);
static_assert(offsetof(EngineMatchResult, indexA) == 24);
static_assert(offsetof(EngineMatchResult, indexB) == 2072);
static_assert(offsetof(EngineMatchResult, tableCount) == 4120);
static_assert(offsetof(EngineMatchResult, table) == 4124);
static_assert(offsetof(EngineMatchResult, orientationSimilarity) == 20124);
static_assert(offsetof(EngineMatchResult, headerDifference) == 20128);
