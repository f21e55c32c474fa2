/* Capacitive-sensor analysis library: image quality, "APR9" minutia templates and
 * their comparison. Linked into the device interface, which calls it directly;
 * nothing here is exported from the shared library.
 *
 * Images are 8-bit grey, `rows` rows of `cols` bytes, row stride = cols.
 * The settings are process-wide; every call works on state of its own, so quality,
 * extraction and matching may run from many threads at once while nobody changes
 * the settings. Results are 0 or a count on success and negative on failure;
 * diagnostics go to stderr. */
#ifndef CAPDEV_ANALYSIS_H
#define CAPDEV_ANALYSIS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest "APR9" template the device interface keeps (header + 256 packed words). */
#define CAPAN_MAX_TEMPLATE_BYTES 1044
/* A template whose header is not sound. */
#define CAPAN_BAD_TEMPLATE (-5)
/* qualityScoreEx: the image could not be rated (smaller than 64 x 64 or than a region). */
#define CAPAN_NOT_EVALUATED (-2)

/* Extraction flags. */
#define CAPAN_DRAW_MINUTIAE 1
#define CAPAN_QUALITY_GATE 2
#define CAPAN_KEEP_ON_GATE_FAIL 4

/* Template record formats. */
#define CAPAN_FORMAT_RECORDS 0
#define CAPAN_FORMAT_PACKED 1

/* Reads the quality settings from `file` (null: defaults only). 0, -1 no file, -2 bad line. */
int qualityReadConfig(const char* file);
/* qualityScoreEx with no outputs. */
int qualityScore(const unsigned char* pixels, int rows, int cols);
/* Rates an image: score x 200 (35..99) when accepted, else minus the condition code
 * (-3..-11, -13); -1 out of memory; CAPAN_NOT_EVALUATED when the image is too small.
 * Outputs may be null; the texts need 250 bytes each. */
int qualityScoreEx(const unsigned char* pixels, int rows, int cols, int* accepted, float* score, char* condition,
                   char* advice);

/* Loads the defaults if nothing is set yet, then the extraction settings of `file`. 0 or -1. */
int minuReadConfig(const char* file);
/* Extracts minutiae from `pixels` (destroyed: left as a 0/128 picture) into `tmpl`
 * (20-byte header + up to 1024 bytes packed, or 5120 bytes for format 0); `count`
 * receives the minutiae written, at most maxCount - 5 packed. `picture` (same
 * geometry) may be null. Returns the orientation quality (1..100), 0 when the
 * quality gate failed, -100/-101 out of memory, -1..-5 out of memory inside,
 * -6 an image smaller than 28 x 28 pixels or larger than 65535 a side, or, with a
 * template, larger than its format holds: 512 a side packed (any format but 0,
 * written as format 1), 1020 as 20-byte records (format 0); the image is then
 * left as it was. */
int minuExtract(unsigned char* pixels, int rows, int cols, unsigned char* tmpl, int* count, unsigned char* picture,
                int flags, int format, int maxCount);
/* Bytes of a template holding n minutiae. */
int minuTemplateSize(const unsigned char* tmpl, int n);
/* 0 when `tmpl` (of `size` bytes) has a sound "APR9" header and its first n records
 * (all when n < 0) lie within size; CAPAN_BAD_TEMPLATE otherwise. */
int minuTemplateValidate(const unsigned char* tmpl, size_t size, int n);
/* 1 when a buffer of `size` bytes is an "APR9" template rather than an image of
 * `imageBytes` bytes: decided by size first, then by a sound header. */
int minuBufferIsTemplate(const unsigned char* buf, size_t size, size_t imageBytes);

/* 1 when more than a quarter of B's minutiae lie on A's (packed templates). */
int matchLatentCompare(const unsigned char* a, int na, const unsigned char* b, int nb);
/* Applies security level 1..5 (others: 3); returns the level in force. */
int matchSetSecurityLevel(int level);
/* Compares two templates: the number of matched minutia pairs when they match,
 * else 0 (also for an empty template). May convert a template's byte order in place. */
int matchTemplates(unsigned char* a, int na, unsigned char* b, int nb);
/* matchTemplates for templates received from outside: CAPAN_BAD_TEMPLATE when a
 * header is not sound or the records pass the buffer's size. */
int matchTemplatesChecked(unsigned char* a, size_t sizeA, int na, unsigned char* b, size_t sizeB, int nb);
/* Reads the matcher settings from `file` (null: defaults only). 0 or -1. */
int matchReadConfig(const char* file);

#ifdef __cplusplus
}
#endif

#endif
