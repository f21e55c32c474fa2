// Block ridge directions from Sobel gradients, and their vector smoothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

using ext::kBH;
using ext::kBW;
using ext::kH;
using ext::kW;

// Multiplying an atan2 result, a doubled angle in radians, by this halves it and converts it to
// degrees: pi becomes 90.
constexpr double kHalfAngleDegrees = 28.647915;  // 90 / pi
// Windows span 22 pixels, from 7 before a block's origin 8 x b to 14 after; bx 1 covers columns
// 1..22.
constexpr int kWindowBefore = 7, kWindowAfter = 14;
// Sector k, centred on k x 22.5 degrees, maps to its code: 0, 45, 90 and 135 degrees give codes
// 0..3, and the sectors between them give 4..7.
constexpr uint8_t kSectorToCode[8] = {0, 5, 1, 4, 2, 7, 3, 6};

// The code of a block from its window sums of 2 gx gy and gx^2 - gy^2.
uint8_t CodeOfSums(long long xy, long long d) {
  // atan2 gives the doubled gradient angle; halved and taken from 90, it is the ridge direction. A
  // purely horizontal gradient (xy 0, d above 0) gives 90 degrees and code 2; a flat window, with
  // both sums 0, gives the same.
  double theta = 90.0 - std::atan2(static_cast<double>(xy), static_cast<double>(d)) * kHalfAngleDegrees;
  if (theta < 0) theta += 180.0;
  return SectorCode(theta);
}

// Border blocks: the top and bottom rows get code 0, then the left and right columns get code 2,
// so the four corners end as 2.
void WriteRing(BlockMap& codes) {
  for (int bx = 0; bx < kBW; ++bx) codes.at(bx, 0) = codes.at(bx, kBH - 1) = 0;
  for (int by = 0; by < kBH; ++by) codes.at(0, by) = codes.at(kBW - 1, by) = 2;
}

}  // namespace

uint8_t SectorCode(double degrees) {
  double a = std::fmod(degrees, 180.0);
  if (a < 0) a += 180.0;
  // Adding half a sector centres each 22.5-degree sector on its multiple; % 8 folds 168.75..180
  // into sector 0, so 170 degrees gives code 0.
  const int k = static_cast<int>(std::floor((a + 11.25) / 22.5)) % 8;
  return kSectorToCode[k];
}

void EstimateBlockDirections(const Plane& image, BlockMap& codes) {
  // Column prefix sums of 2 gx gy and gx^2 - gy^2: row y + 1 sums the products
  // of rows 0 .. y. A product is below 2^21.1 in magnitude, so a column of 288
  // and a window of 22 x 22 fit 32 bits.
  constexpr int kRow = kW;
  thread_local std::vector<int32_t> prefixXy, prefixD;
  prefixXy.assign(static_cast<size_t>(kH + 1) * kRow, 0);
  prefixD.assign(prefixXy.size(), 0);
  for (int y = 0; y < kH; ++y) {
    int32_t* __restrict xyOut = prefixXy.data() + static_cast<size_t>(y + 1) * kRow;
    int32_t* __restrict dOut = prefixD.data() + static_cast<size_t>(y + 1) * kRow;
    const int32_t* __restrict xyIn = xyOut - kRow;
    const int32_t* __restrict dIn = dOut - kRow;
    std::copy_n(xyIn, kRow, xyOut);
    std::copy_n(dIn, kRow, dOut);
    // The first and last image rows have no Sobel neighbours, so their prefix rows repeat the row
    // above; likewise, columns 0 and kW-1 add nothing.
    if (y < 1 || y > kH - 2) continue;
    const uint8_t* __restrict up = image.data() + (y - 1) * kW;
    const uint8_t* __restrict mid = up + kW;
    const uint8_t* __restrict down = mid + kW;
    for (int x = 1; x <= kW - 2; ++x) {
      const int gx = 2 * (mid[x + 1] - mid[x - 1]) + (up[x + 1] - up[x - 1]) + (down[x + 1] - down[x - 1]);
      const int gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
      xyOut[x] += 2 * gx * gy;
      dOut[x] += gx * gx - gy * gy;
    }
  }
  int32_t columnXy[kW], columnD[kW];
  for (int by = 1; by < kBH - 1; ++by) {
    const int y0 = 8 * by - kWindowBefore, y1 = 8 * by + kWindowAfter;
    const int32_t* xyTop = prefixXy.data() + static_cast<size_t>(y0) * kRow;
    const int32_t* xyBottom = prefixXy.data() + static_cast<size_t>(y1 + 1) * kRow;
    const int32_t* dTop = prefixD.data() + static_cast<size_t>(y0) * kRow;
    const int32_t* dBottom = prefixD.data() + static_cast<size_t>(y1 + 1) * kRow;
    // Column sums over rows y0..y1 come from the difference of two prefix rows; the 22 columns of
    // each window are then added directly.
    for (int x = 0; x < kW; ++x) columnXy[x] = xyBottom[x] - xyTop[x], columnD[x] = dBottom[x] - dTop[x];
    for (int bx = 1; bx < kBW - 1; ++bx) {
      int32_t xy = 0, d = 0;
      for (int x = 8 * bx - kWindowBefore; x <= 8 * bx + kWindowAfter; ++x) xy += columnXy[x], d += columnD[x];
      codes.at(bx, by) = CodeOfSums(xy, d);
    }
  }
  WriteRing(codes);
}

void EstimateBlockDirectionsPlain(const Plane& image, BlockMap& codes) {
  // Summed-area tables of 2 gx gy and gx^2 - gy^2 (64-bit).
  std::vector<long long> sxy(static_cast<size_t>(kW + 1) * (kH + 1), 0), sd(sxy.size(), 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      long long pxy = 0, pd = 0;
      // Border pixels add zero, as in EstimateBlockDirections, so both give the same window sums.
      if (x >= 1 && x <= kW - 2 && y >= 1 && y <= kH - 2) {
        auto p = [&](int dx, int dy) { return static_cast<int>(image.at(x + dx, y + dy)); };
        const int gx = 2 * (p(1, 0) - p(-1, 0)) + (p(1, -1) - p(-1, -1)) + (p(1, 1) - p(-1, 1));
        const int gy = (p(-1, 1) + 2 * p(0, 1) + p(1, 1)) - (p(-1, -1) + 2 * p(0, -1) + p(1, -1));
        pxy = 2LL * gx * gy;
        pd = static_cast<long long>(gx) * gx - static_cast<long long>(gy) * gy;
      }
      const size_t i = (y + 1) * (kW + 1) + x + 1;
      sxy[i] = pxy + sxy[i - (kW + 1)] + sxy[i - 1] - sxy[i - (kW + 1) - 1];
      sd[i] = pd + sd[i - (kW + 1)] + sd[i - 1] - sd[i - (kW + 1) - 1];
    }
  auto boxSum = [&](const std::vector<long long>& s, int x0, int y0, int x1, int y1) {
    return s[(y1 + 1) * (kW + 1) + x1 + 1] - s[y0 * (kW + 1) + x1 + 1] - s[(y1 + 1) * (kW + 1) + x0] +
           s[y0 * (kW + 1) + x0];
  };
  for (int by = 1; by < kBH - 1; ++by)
    for (int bx = 1; bx < kBW - 1; ++bx) {
      const int x0 = 8 * bx - kWindowBefore, x1 = 8 * bx + kWindowAfter;
      const int y0 = 8 * by - kWindowBefore, y1 = 8 * by + kWindowAfter;
      codes.at(bx, by) = CodeOfSums(boxSum(sxy, x0, y0, x1, y1), boxSum(sd, x0, y0, x1, y1));
    }
  WriteRing(codes);
}

void SmoothDirectionMap(BlockMap& codes, BlockMap& result) {
  double vc[ext::kBlocks], vs[ext::kBlocks];
  for (int i = 0; i < ext::kBlocks; ++i) {
    const uint8_t c = codes.v[i];
    // Doubled-angle unit vectors make opposite directions agree; codes of 8 and above give a zero
    // vector.
    vc[i] = c < 8 ? std::cos(2 * kCodeRadians[c]) : 0;
    vs[i] = c < 8 ? std::sin(2 * kCodeRadians[c]) : 0;
  }
  // Reads come from codes only, so the order of blocks does not change the result; blocks that are
  // not smoothed keep their codes.
  result = codes;
  for (int by = 2; by <= kBH - 3; ++by)
    for (int bx = 2; bx <= kBW - 3; ++bx) {
      const uint8_t c = codes.at(bx, by);
      if (c == ext::kBackground || c == ext::kHole) continue;
      double sc = 0, ss = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int i = (by + dy) * kBW + bx + dx;
          if (codes.v[i] == ext::kBackground) continue;
          sc += vc[i];
          ss += vs[i];
        }
      // The mean doubled angle is halved into degrees; SectorCode folds a negative result into
      // 0..180.
      result.at(bx, by) = SectorCode(std::atan2(ss, sc) * kHalfAngleDegrees);
    }
  // codes receives the smoothed map before the ring is rewritten, so only result has the ring that
  // WriteRing writes.
  codes = result;
  WriteRing(result);
}

}  // namespace ridge::enhance
