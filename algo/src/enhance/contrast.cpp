#include <cstdint>

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

constexpr double kTailFraction = 0.1;
constexpr int kMinimumRange = 150;

// Mean grey level of the darkest (or brightest) tenth of the pixels.
int TailMean(const int* histogram, int limit, bool fromDark, int none) {
  long long count = 0, sum = 0;
  for (int i = 0; i < 255; ++i) {
    const int v = fromDark ? i : 255 - i;
    if (count < limit) {
      count += histogram[v];
      sum += static_cast<long long>(v) * histogram[v];
    }
    if (count > limit) break;
  }
  return count ? static_cast<int>(sum / count) : none;
}

}  // namespace

void StretchContrast(Plane& image) {
  int histogram[256] = {};
  for (uint8_t p : image.px) ++histogram[p];
  const int limit = static_cast<int>(ext::kPixels * kTailFraction);
  const int low = TailMean(histogram, limit, true, 0);
  const int high = TailMean(histogram, limit, false, 255);
  if (high - low >= kMinimumRange) return;
  // The new value of every grey level, then of every pixel.
  uint8_t stretched[256];
  for (int p = 0; p < 256; ++p) {
    if (p < low || high <= low) {
      stretched[p] = 0;
      continue;
    }
    const int v = static_cast<int>((p - low) * 256.0 / (high - low));
    stretched[p] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  for (uint8_t& p : image.px) p = stretched[p];
}

}  // namespace ridge::enhance
