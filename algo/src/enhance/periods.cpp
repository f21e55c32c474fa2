// Ridge period of each block from the grey-level signature across its ridges.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

using ext::kBH;
using ext::kBW;

constexpr int kSlices = 32;
constexpr int kSamples = 16;
constexpr int kUnknownPeriod = 12;
constexpr int kKernel[7] = {1, 2, 5, 7, 5, 2, 1};
constexpr int kKernelDivisor = 368;

// Linear offsets of the signature samples: 32 slices across the ridges of 16
// samples along them, per filter-order code.
using Signature = std::array<int, kSlices * kSamples>;
const std::array<Signature, 8>& Signatures() {
  static const std::array<Signature, 8> table = [] {
    std::array<Signature, 8> t{};
    for (int code = 0; code < 8; ++code) {
      const double c = std::cos(kCodeRadians[code]), s = std::sin(kCodeRadians[code]);
      for (int k = 0; k < kSlices; ++k)
        for (int j = 0; j < kSamples; ++j) {
          const long dx = std::lround((j - 8) * c + (k - 16) * s);
          const long dy = std::lround((j - 8) * -s + (k - 16) * c);
          t[code][k * kSamples + j] = static_cast<int>(dy * ext::kW + dx);
        }
    }
    return t;
  }();
  return table;
}

// The smallest and largest offset of each code's samples.
const std::array<std::pair<int, int>, 8>& Reaches() {
  static const std::array<std::pair<int, int>, 8> table = [] {
    std::array<std::pair<int, int>, 8> t{};
    for (int code = 0; code < 8; ++code) {
      const Signature& sig = Signatures()[code];
      t[code] = {*std::min_element(sig.begin(), sig.end()), *std::max_element(sig.begin(), sig.end())};
    }
    return t;
  }();
  return table;
}

// The slice sums of a block whose samples may fall outside the image: the mean
// of the samples inside, times 16.
void SampleSlices(const Plane& image, int centre, const Signature& sig, int* s) {
  for (int k = 0; k < kSlices; ++k) {
    int sum = 0, count = 0;
    for (int j = 0; j < kSamples; ++j) {
      const int i = centre + sig[k * kSamples + j];
      if (i < 0 || i >= ext::kPixels) continue;
      sum += image.px[i];
      ++count;
    }
    s[k] = count ? sum * 16 / count : 0;
  }
}

// The period from the slice sums: twice the mean distance between the extrema
// of the smoothed signature, or -1 without two of them.
int PeriodOfSlices(const int* s) {
  int t[kSlices];
  for (int k = 0; k < kSlices; ++k) {
    int acc = 0;
    for (int i = 0; i < 7; ++i) {
      const int at = k - 3 + i;
      if (at >= 0 && at < kSlices) acc += kKernel[i] * s[at];
    }
    t[k] = acc / kKernelDivisor;
  }
  enum { Undecided, Rising, Falling } state = Undecided;
  int lastMax = -1, lastMin = -1, sum = 0, count = 0;
  for (int k = kSlices - 1; k >= 1; --k) {
    if (t[k - 1] < t[k]) {
      if (state == Rising) {
        lastMax = k;
        if (lastMin >= 0) sum += lastMin - k, ++count;
      }
      state = Falling;
    } else if (t[k] < t[k - 1]) {
      if (state == Falling) {
        lastMin = k;
        if (lastMax >= 0) sum += lastMax - k, ++count;
      }
      state = Rising;
    }
  }
  if (count == 0) return -1;
  return (2 * sum / count) & 0xFF;
}

}  // namespace

int EstimateBlockPeriod(const Plane& image, int bx, int by, int code, bool checkEverySample) {
  const Signature& sig = Signatures()[code];
  const auto& reach = Reaches()[code];
  const int centre = (8 * by + 4) * ext::kW + 8 * bx + 4;
  int s[kSlices];
  if (!checkEverySample && centre + reach.first >= 0 && centre + reach.second < ext::kPixels) {
    // Every sample inside the image: each slice has all 16, and sum x 16 / 16 is the sum.
    const uint8_t* p = image.data() + centre;
    for (int k = 0; k < kSlices; ++k) {
      int sum = 0;
      for (int j = 0; j < kSamples; ++j) sum += p[sig[k * kSamples + j]];
      s[k] = sum;
    }
  } else {
    SampleSlices(image, centre, sig, s);
  }
  return PeriodOfSlices(s);
}

void EstimateRidgePeriods(const Plane& image, BlockMap& periods, const BlockMap& codes) {
  for (int by = 0; by < kBH; ++by)
    for (int bx = 0; bx < kBW; ++bx) {
      const uint8_t code = codes.at(bx, by);
      const int period = code < 8 ? EstimateBlockPeriod(image, bx, by, code) : -1;
      periods.at(bx, by) = static_cast<uint8_t>(period < 0 ? kUnknownPeriod : period);
    }
}

}  // namespace ridge::enhance
