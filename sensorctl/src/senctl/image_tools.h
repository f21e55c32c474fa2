// Image statistics and filters of the cleaning, the background removal and the
// exposure and placement steps. Images are 256 x 300.
#pragma once

#include <cstdint>

#include "senctl/state.h"

namespace senctl {

struct Stats {
  int hist[256];
  int mean;  // of all pixels
  int dark;  // of the pixels other than lo and below hi - (hi - lo) / 2; 255 when none
};
struct GreyRange {
  int lo, hi;
};

// Copies src into dst (when dst is not src) and measures it.
Stats CopyWithStatistics(const SensorImage& src, SensorImage& dst, int lo, int hi);
Stats Measure(const SensorImage& image, int lo, int hi);
GreyRange FindGreyRange(const int hist[256]);
bool IsFingerImage(const SensorImage& image, int mean, int dark, int lo, int hi);
// Coverage (percent) of the centre pixels at or below `mid`; 0 when mid is 255.
int CentreCoverage(const SensorImage& image, int mid);

int LocalMean(int x, int y, int k, const SensorImage& image);

// LocalMean from a table of running sums: the same answers at a fixed cost.
class BoxMeans {
 public:
  explicit BoxMeans(const SensorImage& image);
  int Mean(int x, int y, int k) const;

 private:
  uint32_t sums_[(H + 1) * (W + 1)];
};
void Smooth3x3(const SensorImage& src, SensorImage& dst);
void ClipAndShift(const SensorImage& src, SensorImage& dst, int by, int limit, int floor);
void KeepAbove(SensorImage& image, int t);
void BlockFilter(const SensorImage& src, SensorImage& dst, int mode, int block);

// The carry compensation of the cleaning and the background removal over one
// pixel: returns the new value and updates the carry.
inline uint8_t Compensate(int v, int vWhite, int add, int& carry) {
  if (vWhite + add - carry >= 255) {
    carry = vWhite + add - carry - 255 < add ? vWhite + add - carry - 255 : add;
    return 255;
  }
  const int r = v + add;
  carry = 0;
  if (r >= 255) {
    carry = r - 255 < add ? r - 255 : add;
    return 255;
  }
  return static_cast<uint8_t>(r == 254 ? 255 : r);
}

}  // namespace senctl
