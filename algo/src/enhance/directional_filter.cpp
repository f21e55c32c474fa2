// Period-tuned filtering across the ridges of each block.
#include <array>
#include <cmath>

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

constexpr int kMinPeriod = 6, kMaxPeriod = 12;
constexpr int kReach = 10;
constexpr int kTaps = 2 * kReach + 1;

struct Coefficients {
  int c[kMaxPeriod - kMinPeriod + 1][kTaps];
  int sum[kMaxPeriod - kMinPeriod + 1];
};

const Coefficients& Table() {
  static const Coefficients table = [] {
    Coefficients t{};
    for (int period = kMinPeriod; period <= kMaxPeriod; ++period) {
      const double sigma = 0.4 * period;
      int sum = 0;
      for (int s = -kReach; s <= kReach; ++s) {
        const double v = 1000.0 * std::exp(-s * s / (2 * sigma * sigma)) * std::cos(2 * M_PI * s / period);
        const int c = static_cast<int>(std::round(v));
        t.c[period - kMinPeriod][s + kReach] = c;
        sum += c;
      }
      t.sum[period - kMinPeriod] = sum;
    }
    return t;
  }();
  return table;
}

// Linear offsets of the taps across the ridges, per filter-order code.
const std::array<std::array<int, kTaps>, 8>& Taps() {
  static const std::array<std::array<int, kTaps>, 8> taps = [] {
    std::array<std::array<int, kTaps>, 8> t{};
    for (int code = 0; code < 8; ++code)
      for (int s = -kReach; s <= kReach; ++s) {
        const int dx = static_cast<int>(std::trunc(s * std::sin(kCodeRadians[code])));
        const int dy = static_cast<int>(std::trunc(s * std::cos(kCodeRadians[code])));
        t[code][s + kReach] = dy * ext::kW + dx;
      }
    return t;
  }();
  return taps;
}

}  // namespace

int FilterCoefficient(int period, int s) { return Table().c[period - kMinPeriod][s + kReach]; }
int FilterRowSum(int period) { return Table().sum[period - kMinPeriod]; }

void FilterByRidgeDirection(const Plane& source, Plane& destination, const BlockMap& codes, BlockMap& periods) {
  const Coefficients& table = Table();
  const auto& taps = Taps();
  for (int by = 1; by < ext::kBH - 1; ++by)
    for (int bx = 1; bx < ext::kBW - 1; ++bx) {
      uint8_t& period = periods.at(bx, by);
      if (period < kMinPeriod) period = kMinPeriod;
      if (period > kMaxPeriod) period = kMaxPeriod;
      const uint8_t code = codes.at(bx, by);
      if (code >= 8) continue;
      const int* c = table.c[period - kMinPeriod];
      const int divisor = table.sum[period - kMinPeriod];
      const auto& offsets = taps[code];
      const bool edge = bx == 1 || by == 1 || bx == ext::kBW - 2 || by == ext::kBH - 2;
      for (int y = by * 8; y < by * 8 + 8; ++y)
        for (int x = bx * 8; x < bx * 8 + 8; ++x) {
          const int at = y * ext::kW + x;
          int acc = 0;
          if (edge) {
            for (int s = 0; s < kTaps; ++s) {
              const int i = at + offsets[s];
              if (i >= 0 && i < ext::kPixels) acc += c[s] * source.px[i];
            }
          } else {
            const uint8_t* p = source.data() + at;
            for (int s = 0; s < kTaps; ++s) acc += c[s] * p[offsets[s]];
          }
          const int v = acc / divisor;
          destination.px[at] = static_cast<uint8_t>(v < 1 ? 0 : v > 255 ? 255 : v);
        }
    }
}

}  // namespace ridge::enhance
