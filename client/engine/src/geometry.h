// Distances, directions and orientations as the engine measures them.
#pragma once

#include <cmath>
#include <cstddef>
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
inline int FoldDirection(int d) {
  d %= 240;
  if (d < 0) d += 240;
  return d > 120 ? 240 - d : d;
}
inline int FoldOrientation(int d) {
  d %= 120;
  if (d < 0) d += 120;
  return d > 60 ? 120 - d : d;
}

// Ridge orientation 0..119 from the gradient sums over a window of n pixels.
int RidgeOrientation(int64_t sxx, int64_t syy, int64_t sxy, int64_t n);
// Coherence 0..255 from the same sums (0 below the gradient-energy limit).
int Coherence(int64_t sxx, int64_t syy, int64_t sxy, int64_t n, int energyLimit);

// RidgeOrientation and Coherence for a fixed window of n pixels, with the same
// results but without a division by n per pixel. Valid for window sums of 8-bit
// images (each sum below 2^34 in magnitude).
class WindowGradients {
 public:
  WindowGradients(int64_t n, int energyLimit);
  int Orientation(int64_t sxx, int64_t syy, int64_t sxy) const;
  int Coherence(int64_t sxx, int64_t syy, int64_t sxy) const;
  // The same for `count` windows whose sums are given as doubles (exact
  // integers), four at a time: orientations into the low bits of out[i] (bit 7
  // kept), coherences into out[i]. `scratch` holds `count` entries.
  void Orientations(const double* sxx, const double* syy, const double* sxy, int count, int32_t* scratch,
                    uint8_t* out) const;
  void Coherences(const double* sxx, const double* syy, const double* sxy, int count, int32_t* scratch,
                  uint8_t* out) const;
  // Largest window the four-at-a-time forms take (larger ones go one at a time).
  static constexpr int64_t kVectorWindow = 4096;

 private:
  // floor(v / d) as the high half of v x ceil(2^64 / d): exact while v x d <= 2^64.
  struct Divider {
    uint64_t m = 0;
    explicit Divider(uint64_t d) : m(UINT64_MAX / d + 1) {}
    uint64_t operator()(uint64_t v) const { return uint64_t((unsigned __int128)v * m >> 64); }
  };
  uint64_t n_;
  int64_t energy_;
  Divider by2n_, by72n_;
  const uint8_t* orientation_;  // [quadrant][b 0..49][a 0..49]
};

// v modulo m in 0..m - 1.
inline int Mod(int v, int m) { return ((v % m) + m) % m; }

// Ridge-density factor of an orientation (100 for none).
int OrientationFactor(int orientation);

// RidgeOrientation(sxx, syy, sxy, n) rounds |sxx - syy| and |2 sxy| to the means
// a and b, scales them to 0..49 keeping their ratio (the larger becomes 49) and
// looks the orientation up by quadrant.
inline int WindowGradients::Orientation(int64_t sxx, int64_t syy, int64_t sxy) const {
  const int64_t d = sxx - syy;
  const uint64_t a = by2n_(2 * uint64_t(d < 0 ? -d : d) + n_);
  const uint64_t b = by2n_(4 * uint64_t(sxy < 0 ? -sxy : sxy) + n_);
  uint64_t ia = a, ib = b;
  if (a >= 50 || b >= 50) {
    const bool aLarger = a >= b;
    const uint64_t large = aLarger ? a : b, small = aLarger ? b : a;
    // Both below 2^53: the correctly rounded quotient truncates to the exact floor.
    const uint64_t k = uint64_t(int64_t(double(int64_t(49 * small + large / 2)) / double(int64_t(large))));
    ia = aLarger ? 49 : k;
    ib = aLarger ? k : 49;
  }
  // Quadrant 0: d > 0, sxy >= 0; 1: d > 0, sxy < 0; 2: d <= 0, sxy > 0; 3: d <= 0, sxy <= 0.
  const int notPositive = d <= 0;
  const int quadrant = 2 * notPositive + (sxy < notPositive);
  return orientation_[(size_t(quadrant) * 50 + ib) * 50 + ia];
}

// Coherence: the means of the three sums rounded and divided by 36 are single
// floor divisions by 72 n (floor(floor(x / a) / b) = floor(x / ab)).
inline int WindowGradients::Coherence(int64_t sxx, int64_t syy, int64_t sxy) const {
  const uint64_t e = by72n_(2 * uint64_t(sxx) + n_), f = by72n_(2 * uint64_t(syy) + n_);
  if (int64_t(e + f) < energy_) return 0;
  const int64_t e4 = int64_t(e >> 2), f4 = int64_t(f >> 2);
  const int64_t den = (e4 + f4) * (e4 + f4) / 65025;
  if (den <= 0) return 0;
  const uint64_t p = by72n_(2 * uint64_t(sxy < 0 ? -sxy : sxy) + n_);
  const int64_t p4 = sxy >= 0 ? int64_t(p >> 2) : -int64_t((p + 3) >> 2);
  const int64_t num = 4 * p4 * p4 + (e4 - f4) * (e4 - f4);
  // The rounded square root reaches 256 from a quotient of 65281.
  if (num >= 65281 * den) return 255;
  // Below 2^53 the correctly rounded quotient and root truncate to the exact floors.
  const uint32_t q = uint32_t(int64_t(double(num) / double(den)));
  const uint32_t r = uint32_t(std::sqrt(double(q)));
  return int(r + (q - r * r > r));
}

}  // namespace clientengine
