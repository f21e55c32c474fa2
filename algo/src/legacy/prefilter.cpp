/*
 * Darkens a sensor image by a fraction of its dark mean and whitens near-white pixels. The mean
 * over an inner window comes first, then the mean of that window's pixels below it (the dark
 * mean). The sensor family picks two thirds or three quarters of the dark mean as the offset,
 * which is subtracted from every pixel down to 0. Pixels at or above the limit become 255.
 */
#include "legacy/prefilter.h"

#include <algorithm>
#include <cstring>

#include "legacy/parameters.h"
#include "sensorimage.h"

namespace ridge::legacy {

void Prefilter(const uint8_t* in, uint8_t* out, int flags) {
  int offset;
  if (flags & (SENSOR_FLAG_FPS110 | SENSOR_FLAG_FPSPRL))
    offset = 2;
  else if (flags & (SENSOR_FLAG_CARD | SENSOR_FLAG_USB | SENSOR_FLAG_SWIPE_S1))
    offset = 3;
  else {
    std::memcpy(out, in, kImagePixels);
    return;
  }
  int64_t sum = 0, n = 0;
  for (int y = kPrefilterMargin; y <= kHeight - kPrefilterFarMargin; ++y)
    for (int x = kPrefilterMargin; x <= kWidth - kPrefilterFarMargin; ++x, ++n) sum += in[y * kStride + x];
  const int mean = static_cast<int>(sum / n);
  int64_t darkSum = 0, darkN = 0;
  for (int y = kPrefilterMargin; y <= kHeight - kPrefilterFarMargin; ++y)
    for (int x = kPrefilterMargin; x <= kWidth - kPrefilterFarMargin; ++x) {
      const int p = in[y * kStride + x];
      if (p < mean) darkSum += p, ++darkN;
    }
  // With no pixel below the mean, dark and the offset are 0. Dark 90 gives an offset of 60 for the
  // first family and 66 for the second.
  const int dark = darkN ? static_cast<int>(darkSum / darkN) : 0;
  // Families 0x01 and 0x08 take two thirds of the dark mean, the others three quarters.
  offset = offset == 2 ? (dark / 3) * 2 : (dark / 4) * 3;
  // The limit never falls below kPrefilterLimit; a darker print raises it to just above its dark
  // mean.
  const int limit = dark >= kPrefilterLimit ? dark + 1 : kPrefilterLimit;
  for (int i = 0; i < kImagePixels; ++i) {
    const int p = in[i];
    out[i] = static_cast<uint8_t>(p >= limit ? 255 : std::max(p - offset, 0));
  }
}

}  // namespace ridge::legacy
