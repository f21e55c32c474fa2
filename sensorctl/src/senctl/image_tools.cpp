/*
 * Measures and rewrites fixed-size W by H sensor images. Measure gives a histogram with the
 * overall and dark means, FindGreyRange finds the populated grey levels of such a histogram, and
 * IsFingerImage scores the image's centre from those numbers. LocalMean and BoxMeans average a
 * square window, the second from a table built once per image. Filters taking a source and a
 * destination first copy the whole source, so pixels they skip keep the source values.
 */
#include "senctl/image_tools.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace senctl {

Stats Measure(const SensorImage& image, int lo, int hi) {
  Stats s{};
  // Four partial histograms: runs of equal pixels do not wait on one counter.
  int part[4][256] = {};
  // The loop steps by four with no tail, so it relies on kPixels being a multiple of four.
  for (int i = 0; i < kPixels; i += 4) {
    ++part[0][image.pixels[i]];
    ++part[1][image.pixels[i + 1]];
    ++part[2][image.pixels[i + 2]];
    ++part[3][image.pixels[i + 3]];
  }
  for (int v = 0; v < 256; ++v) s.hist[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
  // The sums follow from the histogram.
  int64_t sum = 0, darkSum = 0, darkCount = 0;
  // For lo 40 and hi 200, limit is 200 - 80 = 120, so levels 0 to 119 count as dark, except level
  // 40 itself.
  const int limit = hi - (hi - lo) / 2;
  const bool nonWhite = lo == 255 && hi == 255;  // then the dark mean is the mean of the non-white pixels
  for (int v = 0; v < 256; ++v) {
    sum += int64_t{v} * s.hist[v];
    if (nonWhite ? v != 255 : (v != lo && v < limit)) {
      darkSum += int64_t{v} * s.hist[v];
      darkCount += s.hist[v];
    }
  }
  s.mean = static_cast<int>(sum / kPixels);
  // Integer means truncate, and with no dark pixels the dark mean reads as white.
  s.dark = darkCount ? static_cast<int>(darkSum / darkCount) : 255;
  return s;
}

Stats CopyWithStatistics(const SensorImage& src, SensorImage& dst, int lo, int hi) {
  if (&src != &dst) std::memcpy(dst.pixels, src.pixels, sizeof(dst.pixels));
  return Measure(dst, lo, hi);
}

namespace {

// One pass of the grey-range search from `from` towards `to`.
int RangeEnd(const int hist[256], int from, int to, int runLimit, int gapLimit, int& gaps) {
  // Levels with 17 or more pixels lengthen a run. A sparser level before any run moves the
  // candidate there, and one inside a run counts a gap, restarting the run once gaps pass
  // gapLimit. The walk stops at a level over 512 pixels or once the run passes runLimit. Example:
  // with levels 0 to 9 empty and the rest at 100, the run reaches 17 at level 26, so the walk
  // stops at 27 and returns 9.
  const int step = from <= to ? 1 : -1;
  int candidate = from, run = 0;
  for (int i = from; i != to + step; i += step) {
    if (hist[i] > 512 || run > runLimit) break;
    if (hist[i] >= 17) {
      ++run;
    } else if (run == 0) {
      candidate = i;
    } else if (++gaps > gapLimit) {
      run = 0;
      candidate = i;
    }
  }
  return candidate;
}

}  // namespace

GreyRange FindGreyRange(const int hist[256]) {
  // The gap count carries into the high pass, so five or more low-side gaps make every high-side
  // gap restart its run.
  int gaps = 0;
  const int lo = RangeEnd(hist, 0, 255, 16, 8, gaps);
  const int hi = RangeEnd(hist, 255, lo, 8, 4, gaps);
  if (lo > hi) return {0, 255};
  return {lo, hi};
}

int CentreCoverage(const SensorImage& image, int mid) {
  // A threshold of 255 would count every pixel, so no coverage is reported instead.
  if (mid >= 255) return 0;
  int count = 0, total = 0;
  // The centre leaves out a tenth of the rows and an eighth of the columns at each edge. The
  // result is a truncated percentage.
  for (int r = H / 10; r < H - H / 10; ++r)
    for (int c = W / 8; c < W - W / 8; ++c, ++total) count += image.pixels[r * W + c] <= mid;
  return count * 100 / total;
}

bool IsFingerImage(const SensorImage& image, int mean, int dark, int lo, int hi) {
  const int spread = mean - dark >= 1 ? (mean - dark) / 2 : 4;
  const int mid = (mean + dark) / 2;
  const int coverage = CentreCoverage(image, mid);
  double squares = 0;
  int total = 0;
  for (int r = H / 10; r < H - H / 10; ++r)
    for (int c = W / 8; c < W - W / 8; ++c, ++total) {
      const double d = image.pixels[r * W + c] - mid;
      squares += d * d;
    }
  // The deviation is a root mean square taken from mid, not from the mean.
  const int sd = static_cast<int>(std::sqrt(squares / total));
  // Example: mean 200 and dark 100 give mid 150 and spread 50. With coverage 40, deviation 30 and
  // a grey range over 32, the score climbs 1, 2, 3, 4, which counts as a finger.
  int score = 0;
  if (coverage > 9) {
    score = (sd >= spread + 4 && sd >= 1) ? 2 : 1;
    if (hi - lo > 32) ++score;
    if (sd < spread + 4 && coverage > 29) ++score;
  }
  if (sd >= 20 && coverage > 4) ++score;
  return score > 1;
}

int LocalMean(int x, int y, int k, const SensorImage& image) {
  // The window (2k+1 wide) is kept inside the image: for k 2, x 0 becomes 2 and columns 0 to 4 are
  // averaged.
  x = std::clamp(x, k, W - k - 1);
  y = std::clamp(y, k, H - k - 1);
  int sum = 0;
  for (int r = y - k; r <= y + k; ++r)
    for (int c = x - k; c <= x + k; ++c) sum += image.pixels[r * W + c];
  return std::min(sum / ((2 * k + 1) * (2 * k + 1)), 255);
}

BoxMeans::BoxMeans(const SensorImage& image) {
  // An extra zero row and column lead the table. Entry (r+1, c+1) holds the sum of rows 0..r and
  // columns 0..c.
  for (int c = 0; c <= W; ++c) sums_[c] = 0;
  for (int r = 0; r < H; ++r) {
    uint32_t row = 0;
    sums_[(r + 1) * (W + 1)] = 0;
    for (int c = 0; c < W; ++c) {
      row += image.pixels[r * W + c];
      sums_[(r + 1) * (W + 1) + c + 1] = sums_[r * (W + 1) + c + 1] + row;
    }
  }
}

int BoxMeans::Mean(int x, int y, int k) const {
  x = std::clamp(x, k, W - k - 1);
  y = std::clamp(y, k, H - k - 1);
  const int top = y - k, bottom = y + k + 1, left = x - k, right = x + k + 1;
  // The window sum comes from four corners by inclusion and exclusion. The same clamping as
  // LocalMean gives the same answers.
  const uint32_t sum = sums_[bottom * (W + 1) + right] - sums_[top * (W + 1) + right] -
                       sums_[bottom * (W + 1) + left] + sums_[top * (W + 1) + left];
  return std::min(static_cast<int>(sum) / ((2 * k + 1) * (2 * k + 1)), 255);
}

void Smooth3x3(const SensorImage& src, SensorImage& dst) {
  if (&src != &dst) std::memcpy(dst.pixels, src.pixels, sizeof(dst.pixels));
  for (int r = 1; r < H - 1; ++r)
    for (int c = 1; c < W - 1; ++c) {
      int sum = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
          if (dr || dc) sum += src.pixels[(r + dr) * W + c + dc];
      // This is half the neighbour average plus half the centre: a centre of 100 among neighbours
      // of 200 becomes 150.
      dst.pixels[r * W + c] = static_cast<uint8_t>((sum / 8 + src.pixels[r * W + c]) / 2);
    }
}

void ClipAndShift(const SensorImage& src, SensorImage& dst, int by, int limit, int floor) {
  if (&src != &dst) std::memcpy(dst.pixels, src.pixels, sizeof(dst.pixels));
  for (int r = 3; r <= H - 5; ++r)
    for (int c = 3; c <= W - 5; ++c) {
      const int v = src.pixels[r * W + c];
      // Only rows and columns 3 to size - 5 change. With by 16, limit 255 and floor 0, 100 becomes
      // 84 and 10 becomes 0.
      dst.pixels[r * W + c] = static_cast<uint8_t>(v < limit ? std::max({v - by, 0, floor}) : 255);
    }
}

void KeepAbove(SensorImage& image, int t) {
  for (int r = 3; r <= H - 5; ++r)
    for (int c = 3; c <= W - 5; ++c)
      if (image.pixels[r * W + c] <= t) image.pixels[r * W + c] = 0;
}

void BlockFilter(const SensorImage& src, SensorImage& dst, int mode, int s) {
  if (&src != &dst) std::memcpy(dst.pixels, src.pixels, sizeof(dst.pixels));
  // Each margin is half the leftover after whole blocks, rounded up: 256 % 14 = 4 gives 2. An odd
  // leftover leaves the tiled area one pixel short, so its last block row or column is not
  // filtered.
  const auto margin = [s](int size) { const int rest = size % s; return (rest + (rest % 2)) / 2; };
  const int mx = margin(W), my = margin(H);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (r < my || r >= H - my || c < mx || c >= W - mx) dst.pixels[r * W + c] = 255;
  bool nextIsEdge = false;
  for (int by = my; by + s <= H - my; by += s) {
    for (int bx = mx; bx + s <= W - mx; bx += s) {
      int sum = 0, mn = 255, mx2 = 0, below255 = 0;
      for (int r = by; r < by + s; ++r)
        for (int c = bx; c < bx + s; ++c) {
          const int v = src.pixels[r * W + c];
          sum += v;
          mn = std::min(mn, v);
          mx2 = std::max(mx2, v);
          if (v < 255) below255 = std::max(below255, v);
        }
      const int mean = sum / (s * s);
      int darkSum = 0, darkCount = 0;
      for (int r = by; r < by + s; ++r)
        for (int c = bx; c < bx + s; ++c)
          if (src.pixels[r * W + c] < mean) {
            darkSum += src.pixels[r * W + c];
            ++darkCount;
          }
      const int darkMean = darkCount ? darkSum / darkCount : mean;
      // A block is an edge block in the outer block rows or columns, or when it comes right after
      // a block that mode 5 whitened.
      const bool edge = nextIsEdge || by == my || bx == mx || by + 2 * s > H - my || bx + 2 * s > W - mx;
      nextIsEdge = false;
      bool first = true;
      // Mode 5 whitens a whole block whose brightest pixel is within 16 of its mean.
      if (mode == 5 && mx2 - mean < 17) {
        for (int r = by; r < by + s; ++r) std::memset(dst.pixels + r * W + bx, 255, static_cast<size_t>(s));
        nextIsEdge = true;
        continue;
      }
      for (int r = by; r < by + s; ++r)
        for (int c = bx; c < bx + s; ++c, first = false) {
          const int v = src.pixels[r * W + c];
          int out = v;
          switch (mode) {
            case 4:
              if (mean < 208) {
                // Example: mean 100 whitens pixels above 105, and mean 180 whitens pixels above
                // 188.
                const int t = mean <= 160 ? mean * 105 / 100 : mean + 8;
                if (v > t) out = 255;
              } else if (v > 215) {
                out = 255;
              }
              break;
            case 5:
              if ((mean - mn < 8 || edge) && v > darkMean) out = std::min(255, v + (255 - darkMean) / 3);
              break;
            case 6:
              if (v >= mean || (edge && first)) {
                if (v >= darkMean)
                  out = 255;
                else if ((below255 - mn > 31 && mx2 == 255) || (edge && first))
                  out = std::min(255, v + (255 - darkMean) / 2);
              }
              break;
            case 7:
              // Mean 40 turns a pixel of 50 into 200.
              if (v > mean + 8) out = std::min(255, v * 4);
              break;
            default:
              break;
          }
          dst.pixels[r * W + c] = static_cast<uint8_t>(out);
        }
    }
  }
}

}  // namespace senctl
