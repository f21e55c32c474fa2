/*
 * Cleans a card or USB frame. It copies the frame, estimates the background from bands along the
 * four borders, whitens the margins and compensates each interior pixel by its row, column and
 * background darkness. It then tests for a finger. When one is found, it blends the result with
 * the image kept from frame to frame and tests again. Finally it brightens a ramp along the edges,
 * fills the optional result and returns the mean of the source.
 */
#include <algorithm>
#include <cstring>

#include "senctl/cleaning.h"
#include "senctl/image_tools.h"

namespace senctl {
namespace {

constexpr int M = 4;  // margin of the cleaning

}  // namespace

int CleanImage(const SensorImage& src, SensorImage& dst, SensorImage& clean, CleanResult* out) {
  CleanResult result;
  // Copies `src` into `dst` and returns its statistics. Their mean, `s0.mean`, is the value this
  // function returns.
  const Stats s0 = CopyWithStatistics(src, dst, 255, 255);
  const GreyRange range0 = FindGreyRange(s0.hist);
  // Border profiles and band means.
  int rowProfile[H], colProfile[W];
  int64_t top = 0, bottom = 0, left = 0, right = 0;
  for (int r = 0; r < H; ++r) {
    int sum = 0;
    for (int c = 0; c < 2 * M; ++c) sum += dst.pixels[r * W + c];
    left += sum;
    int sumRight = 0;
    for (int c = W - 2 * M - 1; c < W; ++c) sumRight += dst.pixels[r * W + c];
    right += sumRight;
    // The left band is 8 columns (2M) and the right band is 9 (2M+1), so the divisor is 17. A row
    // whose 17 border pixels all read 255 gets a profile of 0, meaning no darkness.
    rowProfile[r] = 255 - (sum + sumRight) / (4 * M + 1);
  }
  for (int c = 0; c < W; ++c) {
    int sum = 0;
    for (int r = 0; r < 2 * M; ++r) sum += dst.pixels[r * W + c];
    top += sum;
    int sumBottom = 0;
    for (int r = H - 2 * M - 1; r < H; ++r) sumBottom += dst.pixels[r * W + c];
    bottom += sumBottom;
    colProfile[c] = 255 - (sum + sumBottom) / (4 * M + 1);
  }
  // The bands give the mean grey per pixel. Top and left are 2M deep, while bottom and right are
  // 2M+1 deep.
  const int64_t bands[4] = {top / (2 * M * W), bottom / ((2 * M + 1) * W), left / (2 * M * H),
                            right / ((2 * M + 1) * H)};
  // The darkest band sets the background darkness. For a darkest mean of 200, the value is 55.
  // Because that exceeds 32, (255 - mean)/16 is added: with a source mean of 175, that gives 60.
  int background = 255 - static_cast<int>(*std::min_element(bands, bands + 4));
  if (background > 32) background = std::min(background + (255 - s0.mean) / 16, 255);
  result.background = background;
  // Whiten the margins.
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (r < M || r >= H - M - 1 || c < M || c >= W - M - 1) dst.pixels[r * W + c] = 255;
  // Compensate the interior.
  for (int r = M; r < H - M; ++r) {
    int carry = 0;
    for (int c = M; c < W - M; ++c) {
      const int v = dst.pixels[r * W + c];
      // A pixel more than 16 below the lower grey limit, whose grey level occurs fewer than 256
      // times, is passed as white.
      const int vWhite = (v < range0.lo - 16 && s0.hist[v] < 256) ? 255 : v;
      // The expected darkness weights the background twice against the column and row profiles.
      // `carry` starts at 0 on each row.
      dst.pixels[r * W + c] = Compensate(v, vWhite, (colProfile[c] + 2 * background + rowProfile[r]) / 4, carry);
    }
  }
  Stats s1 = Measure(dst, 255, 255);
  GreyRange range1 = FindGreyRange(s1.hist);
  if (s1.mean > 249) Fill(clean, 255);
  State& state = S();
  // Without a finger, `clean` ends up white whatever the mean.
  if (!IsFingerImage(dst, s1.mean, s1.dark, range1.lo, range1.hi)) {
    result.found = 0;
    state.exposure.coverage[0] = state.exposure.coverage[1] = 0;
    if (s1.mean < 250) Fill(clean, 255);
  } else {
    result.found = 1;
    for (int r = M; r < H - M; ++r)
      for (int c = M; c < W - M; ++c) {
        const int i = r * W + c;
        // This blends the kept image with the new frame at a weight of 1 to 2 and adds 1. For
        // example, clean 90 and dst 120 give (90+240)/3+1 = 111, which is written to both images.
        const uint8_t v = static_cast<uint8_t>(std::min((clean.pixels[i] + 2 * dst.pixels[i]) / 3 + 1, 255));
        clean.pixels[i] = dst.pixels[i] = v;
      }
    s1 = Measure(dst, 255, 255);
    range1 = FindGreyRange(s1.hist);
    result.found = IsFingerImage(dst, s1.mean, s1.dark, range1.lo, range1.hi) ? 1 : 0;
  }
  // Brighten the edges.
  const int ramp = std::min((255 - s1.dark) / 3 + 8, 32);
  int64_t sum = 0, darkSum = 0, count = 0, darkCount = 0;
  for (int r = M; r < H - M; ++r)
    for (int c = M; c < W - M; ++c) {
      const int add = std::max({0, ramp - c, c - (W - ramp)}) + std::max({0, ramp - r, r - (H - ramp)});
      const int i = r * W + c;
      int v;
      if (result.found) {
        const int t = dst.pixels[i] + add;
        // For a finger, a brightened pixel is mixed 6 to 2 with the source pixel. A sum that
        // reaches 255 becomes white.
        v = t < 255 ? std::min((6 * t + 2 * src.pixels[i]) / 8, 255) : 255;
        if (v > 254) v = 255;
      } else {
        v = std::min(dst.pixels[i] + add, 255);
      }
      dst.pixels[i] = static_cast<uint8_t>(v);
      sum += v;
      ++count;
      if (v < 255) {
        darkSum += v;
        ++darkCount;
      }
    }
  result.mean = static_cast<int>(sum / count);
  // The dark mean counts only non-white interior pixels and is 255 when there are none.
  result.dark = darkCount ? static_cast<int>(darkSum / darkCount) : 255;
  if (out) *out = result;
  return s0.mean;
}

}  // namespace senctl
