/*
 * Cleans a sensor frame in several passes. The source is copied into dst, with pure white or
 * bright pixels filled according to bkgMode. Each pixel is corrected against a local box mean into
 * the intermediate image, and greys are shifted down by the found low end. Contrast is then raised
 * against a second local-mean map, back into dst. Border bands give the background estimate; the
 * side margins are whitened and compensated by row and column profiles. Columns are equalised from
 * the top and bottom strips. Finally dst is combined with the intermediate image, or with src in
 * modes 2 and 3.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "senctl/cleaning.h"
#include "senctl/image_tools.h"

namespace senctl {
namespace {

constexpr int kBackgroundMargin = 8;

}  // namespace

int RemoveBackground(const SensorImage& src, SensorImage& dst, int bkgMode, int enhance, CleanResult* out) {
  // A SensorImage is 76,800 bytes, so the intermediate image is kept on the heap.
  auto inter = std::make_unique<SensorImage>();
  SensorImage& I = *inter;
  CleanResult result;
  const Stats s0 = CopyWithStatistics(src, dst, 255, 255);
  GreyRange range = FindGreyRange(s0.hist);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      uint8_t& v = dst.pixels[r * W + c];
      // Mode 1 replaces pure white with 239 in the first 8 columns, 160 in the middle and 0 in the
      // last 8.
      if (bkgMode == 1 && v == 255) v = c < 8 ? 239 : c < W - 8 ? 160 : 0;
      // Mode 3 pulls bright greys toward 208: 240 becomes 224 and 255 becomes 231.
      if (bkgMode == 3 && v >= 224) v = static_cast<uint8_t>((v + 208) / 2);
    }
  // Local correction.
  auto means = std::make_unique<BoxMeans>(dst);
  for (int r = 0; r < H; ++r) {
    int L = 0;
    for (int c = 0; c < W; ++c) {
      // The local mean is refreshed on every 4th column and reused for the next three.
      if (c % 4 == 0) L = means->Mean(c, r, 4);
      const int v = dst.pixels[r * W + c];
      int o;
      if (v < range.lo) {
        o = std::max(L, range.lo);
      } else if (v > range.hi) {
        // L is averaged with white and the source mean; L 100 with a mean of 160 gives 171, which
        // is then capped at range.hi. The changed L also serves the following columns until the
        // next refresh.
        L = (L + 255 + s0.mean) / 3;
        o = std::min(L, range.hi);
      } else if (L < s0.mean) {
        // A jump of more than 223 from the local mean is pulled halfway toward the matching end of
        // the range.
        o = (std::abs(L - v) > 223 && v > s0.mean) ? (L + range.lo) / 2 : v;
      } else {
        o = (std::abs(L - v) > 223 && v <= s0.mean) ? (L + range.hi) / 2 : v;
      }
      I.pixels[r * W + c] = static_cast<uint8_t>(std::clamp(o, 0, 255));
    }
  }
  Stats s = Measure(I, range.lo, range.hi);
  range = FindGreyRange(s.hist);
  for (uint8_t& v : I.pixels) v = static_cast<uint8_t>(std::max(v - range.lo, 0));
  s = Measure(I, range.lo, range.hi);
  // The dark measure of the shifted image is the pivot of the contrast step below.
  const int d1 = s.dark;
  range = FindGreyRange(s.hist);
  // Contrast against the local-mean map.
  means = std::make_unique<BoxMeans>(I);
  for (int r = 0; r < H; ++r) {
    int u = 0;
    for (int c = 0; c < W; ++c) {
      if (c % 6 == 0) u = means->Mean(c, r, 6);
      const int v = I.pixels[r * W + c];
      // Worked example with d1 40, v 100 and u 80: t is 60, then halved toward d1 to 50, then 51
      // after the +(128-100)/24 term.
      int t = std::clamp(v + d1 - u, 0, 254);
      t = t > d1 ? t - (t - d1) / 2 : t + (d1 - t) / 2;
      t = std::clamp(t + (128 - v) / 24, 0, 254);
      dst.pixels[r * W + c] = static_cast<uint8_t>(t);
    }
  }
  s = Measure(dst, range.lo, range.hi);
  range = FindGreyRange(s.hist);
  s = CopyWithStatistics(dst, I, range.lo, range.hi);
  range = FindGreyRange(s.hist);
  // Border profiles.
  int rowProfile[H], colProfile[W] = {};
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  for (int r = 0; r < H; ++r) {
    int a = 0, b = 0;
    // 8 left and 9 right columns make 17 pixels, so (a+b)/17 is their mean, inverted; an all-white
    // row gives 0.
    for (int c = 8; c <= 15; ++c) a += dst.pixels[r * W + c];
    for (int c = W - 17; c <= W - 9; ++c) b += dst.pixels[r * W + c];
    left += a;
    right += b;
    rowProfile[r] = std::min(255 - (a + b) / 17, 254);
  }
  for (int c = 8; c <= W - 9; ++c) {
    int a = 0, b = 0;
    for (int r = 0; r <= 7; ++r) a += dst.pixels[r * W + c];
    for (int r = H - 9; r < H; ++r) b += dst.pixels[r * W + c];
    top += a;
    bottom += b;
    colProfile[c] = std::min(255 - (a + b) / 17, 254);
  }
  const int columns = W - 16;
  // Each band's total is divided by its pixel count to give a mean grey. The darkest band sets the
  // background.
  const int64_t bands[4] = {left / (8 * H), right / (9 * H), top / (8 * columns), bottom / (9 * columns)};
  const int background = 255 - static_cast<int>(*std::min_element(bands, bands + 4));
  result.background = background;
  for (int r = 0; r < H; ++r) {
    std::memset(dst.pixels + r * W, 255, kBackgroundMargin);
    std::memset(dst.pixels + r * W + W - 9, 255, 9);
  }
  for (int r = 0; r < H; ++r) {
    int carry = 0;
    for (int c = 0; c < W; ++c) {
      const int v = dst.pixels[r * W + c];
      // The target weights the background twice against the column and row profiles. carry
      // restarts on each row.
      dst.pixels[r * W + c] = Compensate(v, v, (colProfile[c] + 2 * background + rowProfile[r]) / 4, carry);
    }
  }
  // Column equalisation (row by row, for the cache).
  int topSum[W] = {}, bottomSum[W] = {}, columnAdd[W];
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < W; ++c) topSum[c] += dst.pixels[r * W + c];
  for (int r = H - 33; r < H; ++r)
    for (int c = 0; c < W; ++c) bottomSum[c] += dst.pixels[r * W + c];
  for (int c = 0; c < W; ++c) {
    const int m = std::min(topSum[c] / 32, bottomSum[c] / 33);
    // Columns below 16 or above W-32 are lifted fully toward white; inner columns are lifted by
    // half.
    columnAdd[c] = (c < 16 || c > W - 32) ? 255 - m : (255 - m) / 2;
  }
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      dst.pixels[r * W + c] = static_cast<uint8_t>(std::min(dst.pixels[r * W + c] + columnAdd[c], 255));
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const int i = r * W + c;
      const int d = dst.pixels[i], v = I.pixels[i];
      int o;
      if (bkgMode == 2 || bkgMode == 3)
        o = std::max(0, src.pixels[i] - std::min(255, (255 - d) * enhance));
      else if (c >= 16)
        o = std::max(0, d + v - 255);
      else
        o = std::max(0, v - d + 255) & 0xFF;
      dst.pixels[i] = static_cast<uint8_t>(o);
    }
  s = Measure(dst, range.lo, range.hi);
  result.mean = s.mean;
  result.dark = s.dark;
  result.found = 1;
  if (out) *out = result;
  // The return value is the mean of the original copy, not of the cleaned image.
  return s0.mean;
}

}  // namespace senctl
