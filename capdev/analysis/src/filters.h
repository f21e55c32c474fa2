// Image stages of the extraction and the quality module, and the rules that
// delete false minutia candidates. Images are tables of row pointers.
#pragma once

#include <cstdint>

#include "params.h"

namespace capan {

// Orientation codes of the block grids.
inline constexpr uint8_t kBackground = 8;
inline constexpr uint8_t kNoDirection = 9;

// The detector's record of one minutia candidate.
struct MinuCandidate {
  uint16_t x;
  uint16_t y;
  uint16_t dir;   // step direction code 0..7
  int16_t score;  // scratch of the quality gate
  int16_t type;   // 1 ending, 2 bifurcation, 0 deleted; -1 / -2 transient marks
  uint8_t reserved[2];
  float angle;    // radians
};

// Unit steps of the step direction codes (0 up, then clockwise on screen).
inline constexpr int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr int kStepY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

void imgBoxSmooth4(uint8_t** img, int cols, int rows, uint8_t* scratch);
int imgBlockOrientation(uint8_t** img, int cols, int rows, int block, uint8_t** grid, int bcols, int brows,
                        int32_t** sums, int percentage, const AlgParams& p);
// Direction of fastest grey change from three variations, in units of 60 degrees, or -1.
double imgDominantDirection(int64_t v0, int64_t v1, int64_t v2);
int minuSmoothOrientation(uint8_t** grid, uint8_t** work, int bcols, int brows, const AlgParams& p);
void minuFillOrientation(uint8_t** grid, int bcols, int brows);
int imgDirectionalBinarize(uint8_t** grid, int block, int cols, int rows, const int geometry[4], uint8_t** scratch,
                           uint8_t** img);
int imgWindowGeometry(int a, int b, int c, int unused, int out[4]);

// Window of candidate i in a list sorted by y (radius r): partners lie in lo..hi.
void minuWindow(const MinuCandidate* c, int n, int i, int r, int& lo, int& hi);
int minuPostProcess(uint8_t** img, int cols, int rows, MinuCandidate* c, int n, const AlgParams& p);
int minuBorderCheck(uint8_t** img, int cols, int rows, MinuCandidate* c, int n, double boundAdjust, int boundFlag,
                    uint8_t** grid, int block, const AlgParams& p);

// Pieces of the post-processing, exposed for their tests.
int minuLineCount(uint8_t** img, int x1, int y1, int x2, int y2);
int minuFacing(const MinuCandidate& i, const MinuCandidate& j);
bool minuRayFindsSpur(uint8_t** img, int cols, int rows, int x, int y, int dir, int budget);

}  // namespace capan
