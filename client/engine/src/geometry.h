// Distances, directions and orientations as the engine measures them.
#pragma once

#include <cstdint>

namespace clientengine {

// Integer square root rounded down, and rounded to the nearest.
uint32_t ISqrt(uint64_t v);
uint32_t ISqrtRound(uint64_t v);

// Pair distance: isqrt(dx² + dy²) with components capped at 255, raised by 1
// when even, 255 from a squared sum of 65536.
int PairDistance(int dx, int dy);
// Direction from a point to another, 0..239 steps of 1.5 degrees (y downwards).
int Direction(int dx, int dy);
// Difference of two directions folded to 0..120, of two orientations to 0..60.
int FoldDirection(int d);
int FoldOrientation(int d);

// Ridge orientation 0..119 from the gradient sums over a window of n pixels.
int RidgeOrientation(int64_t sxx, int64_t syy, int64_t sxy, int64_t n);
// Coherence 0..255 from the same sums (0 below the gradient-energy limit).
int Coherence(int64_t sxx, int64_t syy, int64_t sxy, int64_t n, int energyLimit);

// v modulo m in 0..m - 1.
inline int Mod(int v, int m) { return ((v % m) + m) % m; }

// Ridge-density factor of an orientation (100 for none).
int OrientationFactor(int orientation);

}  // namespace clientengine
