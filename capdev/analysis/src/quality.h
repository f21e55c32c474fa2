// Quality module: rates a grey fingerprint image from sixteen sample regions.
#pragma once

#include <cstdint>

#include "params.h"

namespace capan {

struct QualityResult {
  float score;  // -1..1
  int32_t badRegions;
  char conditionText[250];
  char adviceText[250];
  int32_t accepted;  // 1 accepted, 2 off-centre on one side, 0 rejected; -99 / -98 not evaluated
  int32_t conditionCode;
};

inline constexpr int32_t kQualityTooSmall = -99;
inline constexpr int32_t kQualityNoMemory = -98;

// Measures of one sample region.
struct RegionMeasure {
  int direction;  // 0..7, 8 when no block has a direction
  float share;
  int components;
  int merges;
  float marked;
  int mean;
  bool light, dark, noisy, fragmented, weak, bad, badSide;
};

// Measures one region whose top-left corner is (x0, y0); false when out of
// memory. `work` is the evaluation's first working image (region x region
// bytes): the region's sample goes into it at every samplelen-th row and
// column, the positions skipped keep what they held, and its first four rows
// serve the binarisation as scratch rows.
bool qualityMeasureRegion(uint8_t** img, int x0, int y0, const AlgParams& p, uint8_t* work, RegionMeasure& out);

// Rates the image into `r` (returned) with the settings of `p`, writing the
// evaluation's own outputs (scales, background, light and dark limits) into `p`.
QualityResult* qualityEvaluate(uint8_t** img, int rows, int cols, AlgParams& p, QualityResult& r);

}  // namespace capan
