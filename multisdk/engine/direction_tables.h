// Integer direction arithmetic of the extraction pipeline: sines and cosines
// of 504 steps per turn in 1/1024, a first-octant arctangent, a vector length
// table, the normalised gradient terms of a pixel, and the eigen-analysis of a
// 2 x 2 structure tensor. Nothing here uses floating point once built.
#pragma once

#include <cstdint>

namespace hollis {

inline constexpr int kStepsPerTurn = 504;

struct DirectionTables {
  int16_t sine[kStepsPerTurn];
  int16_t cosine[kStepsPerTurn];
  uint8_t arctangent[1024];  // entry i: atan(i / 1023) in steps, 0..63
  uint16_t length[1025];     // entry i: 4096 x sqrt(1 + (i / 1024)^2)
  // Gradient terms for dx, dy in -16..15, indexed [dy + 16][dx + 16]:
  // 127 dx^2 / (dx^2 + dy^2), 127 dx dy / (dx^2 + dy^2), and whether the
  // gradient counts (dx^2 + dy^2 of 5 or more).
  int8_t termA[32][32];
  int8_t termB[32][32];
  uint8_t counted[32][32];
};
const DirectionTables& Tables();

// Direction of the vector (x, y) in steps 0..503, rows growing downwards
// (step 126 points down the image); 0 for the null vector.
int Atan2Steps(int64_t y, int64_t x);
// Length of (a, b) from the length table.
int64_t VectorLength(int64_t a, int64_t b);

// Eigen-analysis of the tensor [[a, b], [b, n - a]] (a and b sums of gradient
// terms, n the sum of their units): the dominant gradient's orientation,
// the ridge orientation a quarter turn from it (both 0..251), and the two
// eigenvalues doubled.
struct TensorShape {
  int gradient = 0;
  int ridge = 0;
  int64_t larger = 0, smaller = 0;
};
TensorShape AnalyseTensor(int64_t a, int64_t b, int64_t n);
// 16 x larger / smaller eigenvalue, 1024 when the smaller is near 0.
int Coherence(const TensorShape& t);

// Terms of a unit gradient of orientation `gradient` (0..251) in 1/1024.
void UnitTerms(int gradient, int& a, int& b);

// Difference of two orientations (0..251) the shorter way round the half turn.
int OrientationGap(int a, int b);
// Difference of two directions (0..503) the shorter way round.
int DirectionGap(int a, int b);
inline int WrapTurn(int d) {
  d %= kStepsPerTurn;
  return d < 0 ? d + kStepsPerTurn : d;
}

}  // namespace hollis
