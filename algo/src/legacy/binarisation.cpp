/*
 * Labels each pixel of the legacy image dark, neutral or bright against its window's mean wherever
 * the window's variance is high enough. Two repair passes then adjust the labels, each reading a
 * copy taken before it starts. Window sums come from integral images, so each pixel costs four
 * lookups per table whatever the radius. Binarise returns an error when too few pixels received a
 * dark or bright label.
 */
#include "legacy/binarisation.h"

#include <algorithm>
#include <cstring>

namespace ridge::legacy {

void PixelPlane::CopyLabels(uint8_t* out) const {
  // Plane rows start at Cell(0, y); only the kWidth labels of each row are copied, into out at
  // kStride spacing.
  for (int y = 0; y < kHeight; ++y) std::memcpy(out + y * kStride, label.data() + Cell(0, y), kWidth);
}

namespace {

// Integral images of the values and of their squares; 32-bit sums wrap, but
// every window's difference is exact.
struct Integrals {
  static constexpr int kW1 = kWidth + 1;
  // The extra row and column stay zero, so windows touching the top or left edge need no special
  // case.
  std::vector<uint32_t> sum = std::vector<uint32_t>(kW1 * (kHeight + 1), 0);
  std::vector<uint32_t> sq = std::vector<uint32_t>(kW1 * (kHeight + 1), 0);

  explicit Integrals(const uint8_t* image) {
    for (int y = 0; y < kHeight; ++y) {
      uint32_t rowSum = 0, rowSq = 0;
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t p = image[y * kStride + x];
        rowSum += p;
        rowSq += p * p;
        // Each entry adds the running sum of row y up to x to the entry above it, so entry (y+1,
        // x+1) covers columns 0..x of rows 0..y.
        sum[(y + 1) * kW1 + x + 1] = sum[y * kW1 + x + 1] + rowSum;
        sq[(y + 1) * kW1 + x + 1] = sq[y * kW1 + x + 1] + rowSq;
      }
    }
  }
  static uint32_t Box(const std::vector<uint32_t>& t, int x0, int y0, int x1, int y1) {
    // The box covers columns x0..x1-1 and rows y0..y1-1.
    return t[y1 * kW1 + x1] - t[y0 * kW1 + x1] - t[y1 * kW1 + x0] + t[y0 * kW1 + x0];
  }
};

// Pixels far above (or below) their eight neighbours become dark (bright).
void MendIsolated(PixelPlane& plane) {
  // Reading from a copy keeps one pixel's relabelling from affecting its neighbours' decisions in
  // the same pass.
  const std::vector<uint8_t> before = plane.label;
  for (int y = 1; y < kHeight - 1; ++y)
    for (int x = 1; x < kWidth - 1; ++x) {
      const int c = PixelPlane::Cell(x, y);
      if (!plane.flag[c]) continue;
      const int l = before[c];
      int sum8 = 0, sum4 = 0;
      for (int k = 0; k < 8; ++k) {
        const int n = before[c + kNeighbourOffset[k]];
        sum8 += n;
        if ((k & 1) == 0) sum4 += n;
      }
      // lap4 uses the neighbours at even positions of kNeighbourOffset; a label-2 pixel among
      // eight label-0 neighbours gives lap8 16 and lap4 8.
      const int lap8 = 8 * l - sum8, lap4 = 4 * l - sum4;
      if (lap8 >= kIsolatedLap8 || lap4 >= kIsolatedLap4)
        plane.label[c] = kDark;
      else if (lap8 < kIsolatedBrightLap8)
        plane.label[c] = kBright;
    }
}

// A bright 3 x 3 speck with no bright pixel on the ring around it turns dark.
void RemoveBrightSpecks(PixelPlane& plane) {
  const std::vector<uint8_t> before = plane.label;
  for (int cy = kSpeckMargin; cy <= kHeight - kSpeckFarMargin; ++cy)
    for (int cx = kSpeckMargin; cx <= kWidth - kSpeckFarMargin; ++cx) {
      const int c = PixelPlane::Cell(cx, cy);
      if (!plane.flag[c]) continue;
      bool ringBright = false;
      // The ring is the 5 x 5 border without its four corners: rows ±2 at columns -1..1, and
      // columns ±2 at rows -1..1.
      for (int i = -1; i <= 1 && !ringBright; ++i)
        ringBright = before[c - 2 * kPlaneW + i] == kBright || before[c + 2 * kPlaneW + i] == kBright ||
                     before[c + i * kPlaneW - 2] == kBright || before[c + i * kPlaneW + 2] == kBright;
      if (ringBright) continue;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (before[c + dy * kPlaneW + dx] == kBright) plane.label[c + dy * kPlaneW + dx] = kDark;
    }
}

}  // namespace

int Binarise(const uint8_t* image, const BinarisationSettings& s, PixelPlane& plane) {
  const Integrals integrals(image);
  int labelled = 0;
  for (int y = 0; y < kHeight; ++y) {
    // Windows are clipped to the image, so near its edges the area and the mean cover fewer
    // pixels.
    const int y0 = std::max(0, y - s.ri + kWindowNear), y1 = std::min(kHeight, y + s.ri - kWindowFar);
    for (int x = 0; x < kWidth; ++x) {
      const int x0 = std::max(0, x - s.ri + kWindowNear), x1 = std::min(kWidth, x + s.ri - kWindowFar);
      const int c = PixelPlane::Cell(x, y);
      const int64_t area = int64_t(x1 - x0) * (y1 - y0);
      const int64_t mean = Integrals::Box(integrals.sum, x0, y0, x1, y1) / area;
      // The mean and the mean of squares are both truncated before the subtraction, so the
      // variance is an integer approximation.
      const int64_t variance = Integrals::Box(integrals.sq, x0, y0, x1, y1) / area - mean * mean;
      if (variance > s.varianceLimit) {
        const int p = image[y * kStride + x];
        plane.flag[c] = 1;
        // With mean 100 and offsets -8 and 8, a pixel of 109 is bright, 92 is dark and 93..108 are
        // neutral.
        plane.label[c] = p > mean + s.highOffset ? kBright : p <= mean + s.lowOffset ? kDark : kNeutral;
        // The count is taken before the repair passes, so their relabelling does not change it.
        if (plane.label[c] != kNeutral) ++labelled;
      } else {
        plane.label[c] = kNeutral;
        plane.flag[c] = 0;
      }
    }
  }
  MendIsolated(plane);
  RemoveBrightSpecks(plane);
  return labelled < s.minLabelled ? kErrFewLabelled : 0;
}

}  // namespace ridge::legacy
