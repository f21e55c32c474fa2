// The direction tables, built once per process.
#include "direction_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hollis {
namespace {

// Builds and serves fixed lookup tables for directions in steps of a turn: 1024-scaled sine and
// cosine, an arctangent for ratios up to 1, a length factor and tensor terms per small gradient.
// The functions on top turn vectors into step angles and lengths, and 2 x 2 tensors into
// eigenvalue pairs, coherence and directions.
DirectionTables Build() {
  DirectionTables t{};
  for (int k = 0; k < kStepsPerTurn; ++k) {
    const double a = 2 * M_PI * k / kStepsPerTurn;
    const double s = 1024 * std::sin(a), c = 1024 * std::cos(a);
    // Truncated toward zero; a value that is exactly a half stays exact.
    auto entry = [](double v) {
      if (std::abs(std::abs(v) - 512) < 1e-6) return int16_t(v > 0 ? 512 : -512);
      return static_cast<int16_t>(v);
    };
    t.sine[k] = entry(s);
    t.cosine[k] = entry(c);
  }
  t.sine[126] = 1023;
  t.sine[378] = -1023;
  // Index i stands for the ratio i / 1023, and its entry is that ratio's arctangent in steps, up
  // to an eighth of a turn.
  for (int i = 0; i < 1024; ++i)
    t.arctangent[i] = static_cast<uint8_t>(std::lround(std::atan(i / 1023.0) * kStepsPerTurn / (2 * M_PI)));
  for (int i = 0; i <= 1024; ++i) {
    const double r = i / 1024.0;
    t.length[i] = static_cast<uint16_t>(std::lround(4096 * std::sqrt(1 + r * r)));
  }
  for (int dy = -16; dy < 16; ++dy)
    for (int dx = -16; dx < 16; ++dx) {
      const int m2 = dx * dx + dy * dy;
      if (m2 < 5) continue;
      // dx 3, dy 4 give termA 127 x 9 / 25 = 45 and termB 127 x 12 / 25 = 60; gradients with dx² +
      // dy² below 5 stay uncounted.
      t.termA[dy + 16][dx + 16] = static_cast<int8_t>(127 * dx * dx / m2);
      t.termB[dy + 16][dx + 16] = static_cast<int8_t>(127 * dx * dy / m2);
      t.counted[dy + 16][dx + 16] = 1;
    }
  return t;
}

}  // namespace

const DirectionTables& Tables() {
  // A function-local static is built on the first call, and C++ makes that initialisation happen
  // once even across threads.
  static const DirectionTables tables = Build();
  return tables;
}

int Atan2Steps(int64_t y, int64_t x) {
  if (x == 0 && y == 0) return 0;
  const DirectionTables& t = Tables();
  const int64_t ax = std::llabs(x), ay = std::llabs(y);
  // The angle within the quadrant, from the octant's arctangent.
  const int inQuadrant = ax >= ay ? t.arctangent[ay * 1023 / ax] : kStepsPerTurn / 4 - t.arctangent[ax * 1023 / ay];
  if (x >= 0 && y >= 0) return inQuadrant % kStepsPerTurn;
  if (x < 0 && y >= 0) return kStepsPerTurn / 2 - inQuadrant;
  if (x < 0) return kStepsPerTurn / 2 + inQuadrant;
  return WrapTurn(kStepsPerTurn - inQuadrant);
}

int64_t VectorLength(int64_t a, int64_t b) {
  const int64_t ax = std::llabs(a), ay = std::llabs(b);
  const int64_t hi = std::max(ax, ay), lo = std::min(ax, ay);
  if (hi == 0) return 0;
  // 3 and 4: index 768, entry 5120, and 4 x 5120 / 4096 = 5.
  return hi * Tables().length[lo * 1024 / hi] / 4096;
}

TensorShape AnalyseTensor(int64_t a, int64_t b, int64_t n) {
  TensorShape s;
  // Doubled angle: cos 2t ~ a - (n - a), sin 2t ~ 2b.
  const int64_t p = 2 * a - n, q = 2 * b;
  // For non-negative n, spread is clamped so the smaller value never goes below zero; larger and
  // smaller are the eigenvalues doubled, so their ratio is kept.
  const int64_t spread = std::min(VectorLength(p, q), n < 0 ? 0 : n);
  s.larger = n + spread;
  s.smaller = n - spread;
  s.gradient = Atan2Steps(q, p) / 2;
  s.ridge = (s.gradient + kStepsPerTurn / 4) % (kStepsPerTurn / 2);
  return s;
}

int Coherence(const TensorShape& t) {
  if (t.larger <= 0) return 0;
  // Larger 3 and smaller 1 give 48; a zero smaller value or a ratio over 64 gives the cap of 1024.
  if (t.smaller <= 0 || 16 * t.larger / t.smaller > 1024) return 1024;
  return static_cast<int>(16 * t.larger / t.smaller);
}

void UnitTerms(int gradient, int& a, int& b) {
  const DirectionTables& t = Tables();
  const int c = t.cosine[gradient], s = t.sine[gradient];
  a = c * c / 1024;
  b = c * s / 1024;
}

int OrientationGap(int a, int b) {
  const int d = std::abs(a - b) % (kStepsPerTurn / 2);
  return std::min(d, kStepsPerTurn / 2 - d);
}

int DirectionGap(int a, int b) {
  const int d = WrapTurn(a - b);
  return std::min(d, kStepsPerTurn - d);
}

}  // namespace hollis
