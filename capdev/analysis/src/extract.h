// Minutiae extraction: pipeline, contour tracing and turn detection, quality gate
// and the template writer.
#pragma once

#include <cstdint>

#include "filters.h"
#include "params.h"

namespace capan {

inline constexpr int kBlock = 14;
inline constexpr int kMaxCandidatesFound = 256;
// Contour points keep x and y in 16 bits.
inline constexpr int kMaxExtractSide = 65535;
// The largest side a template's layout holds: packed words keep x and y in
// 9 bits, and the header keeps (rows + 3) / 4 and (cols + 3) / 4 in a byte each.
inline constexpr int kMaxPackedSide = 512;
inline constexpr int kMaxRecordSide = 1020;

// Extraction flags.
inline constexpr int kDrawMinutiae = 1;
inline constexpr int kQualityGate = 2;
inline constexpr int kKeepOnGateFail = 4;

// Error results.
inline constexpr int kErrScratchTable = -1;
inline constexpr int kErrScratchRows = -2;
inline constexpr int kErrGridTable = -4;
inline constexpr int kErrGrid = -5;
inline constexpr int kErrImageSize = -6;

// x is 16 bits wide, not one byte: a sensor turned a quarter gives images
// 360 pixels wide.
struct ContourPoint {
  uint16_t x;
  int8_t dir;
  uint16_t y;
};

// Traces the ridge outlines of a 0/255 image and reports turns as candidates.
int minuTraceContours(uint8_t** img, int cols, int rows, MinuCandidate* out, int max);
// Direction (radians) of the line fitted through m contour points, oriented from
// the middle point to the last.
double minuLineDirection(const ContourPoint* pts, int m);

// 1 pass, 0 fail.
int minuQualityGate(MinuCandidate* c, int n, int q, uint8_t** grid, int bcols, int brows, int cols, int rows);
int minuSpreadScore(MinuCandidate* c, int n, int cols, int rows);

int minuExtractImage(uint8_t** img, int rows, int cols, AlgParams& p, uint8_t* tmpl, int* count,
                     uint8_t** picture, int format, int flags, int maxCount);

}  // namespace capan

namespace capan {
void minuDrawOrientation(uint8_t** img, int cols, int rows, uint8_t** grid, int bcols, int brows);
int minuWriteTemplate(uint8_t* t, const MinuCandidate* c, int n, int rows, int cols, int q, int format, int maxCount);
void minuDrawMarks(uint8_t** img, int cols, int rows, const uint8_t* t, int count);
}  // namespace capan
