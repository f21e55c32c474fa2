#include <algorithm>
#include <cmath>

#include "match/fast_direction.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

// Offsets from (x0, y0) and their approximate directions, in a loop the
// compiler vectorises.
void RowDirections(const int* __restrict x, const int* __restrict y, int x0, int y0, int count,
                   int* __restrict dx, int* __restrict dy, double* __restrict v) {
  for (int c = 0; c < count; ++c) {
    dx[c] = x[c] - x0;
    dy[c] = y[c] - y0;
    v[c] = ApproximateDegrees(dx[c], dy[c]);
  }
}

}  // namespace

void PairTable(const MinutiaList& list, std::vector<PairEntry>& table) {
  const int n = static_cast<int>(list.size());
  table.resize(static_cast<size_t>(n) * n);
  struct Scratch {
    std::vector<int> xs, ys, dxs, dys;
    std::vector<double> degrees;
  };
  Scratch& z = PerThread<Scratch>();
  std::vector<int>&xs = z.xs, &ys = z.ys, &dxs = z.dxs, &dys = z.dys;
  std::vector<double>& degrees = z.degrees;
  xs.resize(n);
  ys.resize(n);
  dxs.resize(n);
  dys.resize(n);
  degrees.resize(n);
  for (int i = 0; i < n; ++i) xs[i] = list[i].x, ys[i] = list[i].y;
  for (int i = 0; i < n; ++i) {
    table[i * n + i] = {0, 0, 0, 0};
    const int later = n - i - 1;
    const int* dx = dxs.data();
    const int* dy = dys.data();
    const double* v = degrees.data();
    RowDirections(xs.data() + i + 1, ys.data() + i + 1, xs[i], ys[i], later, dxs.data(), dys.data(), degrees.data());
    for (int c = 0; c < later; ++c) {
      const int j = i + 1 + c;
      const double fx = dx[c], fy = dy[c];
      // Foreign templates may carry any 16-bit coordinates: the distance is
      // held within the entry's range.
      const int d = static_cast<int>(std::min(std::sqrt(fx * fx + fy * fy), 32767.0));
      const int t = DirectionFrom(v[c], dx[c], dy[c]);
      const int back = t > 0 ? t - 180 : t + 180;
      table[i * n + j] = {int16_t(d), int16_t(t), int16_t(AngleDiff(t, list[i].angle)),
                          int16_t(AngleDiff(t, list[j].angle))};
      table[j * n + i] = {int16_t(d), int16_t(back), int16_t(AngleDiff(back, list[j].angle)),
                          int16_t(AngleDiff(back, list[i].angle))};
    }
  }
}

std::vector<PairEntry> PairTable(const MinutiaList& list) {
  std::vector<PairEntry> table;
  PairTable(list, table);
  return table;
}

}  // namespace ridge::match
