// Oriented enhancement of the ridges and their binarisation.
#include <algorithm>

#include "box_sums.h"
#include "direction_tables.h"
#include "pipeline_stages.h"

namespace hollis {
namespace {

// One oriented smoothing pass with a local stretch.
void EnhancePass(const Work& w, const std::vector<uint8_t>& in, const std::vector<uint8_t>& lengths, uint8_t marker,
                 std::vector<uint8_t>& out) {
  // Pixels at or above `marker` are copied unchanged, so markers written by an earlier pass
  // survive. Directionless pixels below it become `marker`. Every other pixel gets the oriented
  // mean of `in`, stretched between its local levels.
  const int W = w.width, H = w.height;
  const WalkTable& walks = WalkTableFor(W);
  int largest = 0;
  for (auto g : lengths) largest = std::max<int>(largest, g);
  // The local-level window is at least as wide as the longest filter length, with s.Of(5) as the
  // smallest it can be.
  const int radius = std::max(largest, w.scale.Of(5));
  // Only pixels below the marker with a direction are stretched.
  thread_local std::vector<uint8_t> low, high, wanted;
  wanted.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) wanted[i] = in[i] < marker && w.direction[i] != pp::kNoDirection;
  LocalLevels(in, W, H, radius, 251, low, high, wanted.data());
  // With mid 0 (any mode but 0), v >= mid always holds and 0 <= lo, so every flat pixel becomes
  // `marker`.
  const int mid = w.mode == 0 ? 125 : 0;
  out.resize(in.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      if (in[i] >= marker) {
        out[i] = in[i];
        continue;
      }
      const int d = w.direction[i];
      if (d == pp::kNoDirection) {
        out[i] = marker;
        continue;
      }
      const int g = lengths[i];
      // The walk length is about 1.2 times the filter length: g = 5 gives 770 / 128 = 6 steps, and
      // kWalkSteps caps it.
      const int steps = std::min(g * 154 / 128, kWalkSteps);
      auto best = [&](int sign) {
        const int base = sign > 0 ? d : d + pp::kHalfTurn;
        LineStats chosen = walks.Walk(in.data(), H, y, x, base, steps);
        // Short filters walk straight. From length 3 on, the walks turned 15 steps either way are
        // also tried, and the line whose pixels vary least is kept. On a tie the unturned walk
        // stays.
        if (g < 3) return chosen;
        auto variance = [](const LineStats& s) { return s.squares / s.count - (s.sum / s.count) * (s.sum / s.count); };
        for (int turn : {15, -15}) {
          const LineStats t = walks.Walk(in.data(), H, y, x, WrapTurn(base + turn), steps);
          if (variance(t) < variance(chosen)) chosen = t;
        }
        return chosen;
      };
      const LineStats f = best(1), b = best(-1);
      // The two walks are summed with one copy of the centre value and one count removed, as for
      // walks that each include (y, x). Adding 500 before the last division by 1000 rounds the
      // result: a sum of 250 over 3 pixels gives (83333 + 500) / 1000 = 83.
      const int v = (1000 * (f.sum + b.sum - in[i]) / (f.count + b.count - 1) + 500) / 1000;
      const int lo = low[i], hi = high[i];
      // A range no wider than an eighth of the contrast counts as flat. Otherwise v is stretched
      // linearly: lo 60, hi 160 and v 110 give half of kClipLevel, and values at or past either
      // end saturate at 0 or kClipLevel.
      if (hi - lo <= w.contrast / 8 && v >= mid)
        out[i] = mid <= lo ? marker : pp::kClipLevel;
      else if (v <= lo)
        out[i] = 0;
      else if (v >= hi)
        out[i] = pp::kClipLevel;
      else
        out[i] = static_cast<uint8_t>((v - lo) * pp::kClipLevel / (hi - lo));
    }
}

// Returns an offset in thousandths of a grey level that ThresholdPass adds to the oriented mean,
// chosen by filter length. 6400 raises it by 6.4 levels for lengths up to 6, and the negative
// values lower it for lengths 8 and above.
int Bias(int g) {
  if (g <= 6) return 6400;
  if (g == 7) return 5000;
  if (g == 8) return -4200;
  return -10600;
}

// One binarisation pass: the oriented mean against the local mean.
void ThresholdPass(const Work& w, const std::vector<uint8_t>& in, const std::vector<uint8_t>& lengths, std::vector<uint8_t>& out,
                                   int radius, int band, uint8_t marker) {
  const int W = w.width, H = w.height;
  const WalkTable& walks = WalkTableFor(W);
  thread_local BoxSums sums;
  sums.Build(in.data(), W, H);
  out.resize(in.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      const int p = in[i];
      if (p >= marker) {
        out[i] = static_cast<uint8_t>(p);
        continue;
      }
      if (w.direction[i] == pp::kNoDirection) {
        out[i] = marker;
        continue;
      }
      // Pixels that enhancement already left at 0 or kClipLevel keep that value without
      // thresholding.
      if (p == 0 || p >= pp::kClipLevel) {
        out[i] = static_cast<uint8_t>(p);
        continue;
      }
      const int g = lengths[i];
      const int steps = std::min(g * 154 / 128, kWalkSteps);
      const LineStats f = walks.Walk(in.data(), H, y, x, w.direction[i], steps);
      const LineStats b = walks.Walk(in.data(), H, y, x, w.direction[i] + pp::kHalfTurn, steps);
      const long m = 1000L * (f.sum + b.sum - p) / (f.count + b.count - 1);
      int n = 0;
      const long S = sums.Sum(y, x, radius, &n);
      // D is n times (box mean minus oriented mean minus Bias/1000). An oriented line darker than
      // its surroundings by `band` or more gives 0, one lighter by `band` or more gives
      // kClipLevel, and between the two the level falls linearly, reaching about kClipLevel / 2 at
      // D = 0.
      const long D = S - n * (m + Bias(g)) / 1000;
      const long K = long(band) * n;
      if (D >= K)
        out[i] = 0;
      else if (D <= -K)
        out[i] = pp::kClipLevel;
      else
        out[i] = static_cast<uint8_t>((K + (K - D) * pp::kClipLevel) / (2 * K));
    }
}

}  // namespace

void EnhanceAndBinarise(Work& w) {
  const int W = w.width, H = w.height;
  const Scale& s = w.scale;
  // Filter lengths from the pixel's and its block's uncertainty and the block's class.
  thread_local std::vector<uint8_t> first, second, pass1, across, along, input, b1, b2, ridge;
  // Pixels outside every block keep these defaults: first length s.Of(2) and second length 0.
  first.assign(size_t(W) * H, static_cast<uint8_t>(s.Of(2)));
  second.assign(size_t(W) * H, 0);
  const int b5 = s.ToRef(s.Of(5));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int b = w.blockOf[y * W + x];
      if (b < 0) continue;
      const int u = w.uncertainty[y * W + x], U = w.blockUncertainty[b], c = w.blockClass[b];
      int f = 2, g = 0;
      if (u >= 40 && U >= 40) {
        if (U <= 250 || u <= 120) {
          const int q = std::min(u / 20, 5);
          const int I = c - 10 + q;
          if (!(I < 0 && q < 4)) {
            f = I <= 0 ? 4 : I == 1 ? 6 : 8;
            g = c < 6 ? b5 - 1 : c == 6 ? b5 : c == 7 ? b5 + 1 : c == 8 ? b5 + 3 : b5 + 6;
          }
        }
        // These are exactly the pixels the branch above skipped: a very uncertain pixel in a very
        // uncertain block keeps f at 2 and gets a second length of 2.
        if (U > 250 && u > 120) g = 2;
      }
      first[y * W + x] = static_cast<uint8_t>(s.Of(f));
      second[y * W + x] = static_cast<uint8_t>(s.Of(g));
    }
  EnhancePass(w, w.grey, first, 254, pass1);
  // The second pass passes through every pixel at 253 or above, so pixels the first pass marked
  // 254 reach w.enhanced unchanged.
  EnhancePass(w, pass1, second, 253, w.enhanced);

  // Binarisation lengths across and along the ridges.
  across.assign(size_t(W) * H, static_cast<uint8_t>(s.Of(2)));
  along.assign(size_t(W) * H, static_cast<uint8_t>(s.Of(3)));
  input = w.enhanced;
  const int C = w.imageClass;
  int maxAcross = 0, maxAlong = 3;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      const int b = w.blockOf[i];
      // Pixels outside blocks or above kClipLevel (the enhancement markers) keep the default
      // lengths. Pixels in blocks with uncertainty 240 or more become background before
      // thresholding.
      if (b < 0 || input[i] > pp::kClipLevel) continue;
      const int c = w.blockClass[b], U = w.blockUncertainty[b];
      if (U >= 240) {
        input[i] = pp::kBackground;
        continue;
      }
      int t = U < 80 ? c - 6 : U <= 160 ? c - 5 : c - 4;
      t = std::clamp(t, 2, 5);
      int cp = c;
      // Blocks of a lower class than the image are raised when they are uncertain. Example: c 5, C
      // 8 and U 170 give cp 7, then a 8 because U exceeds 150, and t is clamped up from 1 to 2.
      if (c < C) {
        if (U > 160) ++cp;
        if (C - c >= 2 && U > 120) ++cp;
      }
      int a = U < 50 ? cp - 3 : U < 70 ? cp - 2 : U < 85 ? cp - 1 : (U > 150 && cp < 9) ? cp + 1 : cp;
      a = std::clamp(a, 3, 9);
      maxAlong = std::max(maxAlong, cp);
      across[i] = static_cast<uint8_t>(s.Of(t));
      along[i] = static_cast<uint8_t>(s.Of(a));
      maxAcross = std::max<int>(maxAcross, across[i]);
    }
  // The first pass uses a wide band of 48 and marks with 252. The second thresholds its output
  // with band 16: the 252 markers and the pixels already at 0 or kClipLevel pass through, and only
  // the values in between are decided again.
  ThresholdPass(w, input, across, b1, std::max(maxAcross, s.Of(C)), 48, 252);
  ThresholdPass(w, b1, along, b2, std::max(maxAlong, 3), 16, 251);

  ridge.assign(size_t(W) * H, 0);
  for (int i = 0; i < W * H; ++i) ridge[i] = b2[i] < pp::kRidgeLevel;
  // 3 x 3 majority, then fill single holes.
  w.ridges.assign(W * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      int set = 0;
      // Interior pixels sum the nine cells directly. Border pixels count only the neighbours
      // inside the image, so they reach the majority limits with fewer votes.
      if (y > 0 && x > 0 && y < H - 1 && x < W - 1) {
        set = ridge[i - W - 1] + ridge[i - W] + ridge[i - W + 1] + ridge[i - 1] + ridge[i] + ridge[i + 1] +
              ridge[i + W - 1] + ridge[i + W] + ridge[i + W + 1];
      } else {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if (yy >= 0 && xx >= 0 && yy < H && xx < W) set += ridge[yy * W + xx];
          }
      }
      // Two or fewer set cells clear the pixel, six or more set it, and three to five keep its own
      // value.
      w.ridges[i] = set <= 2 ? 0 : set >= 6 ? 1 : ridge[i];
    }
  // This loop runs in place in raster order, so a hole filled here counts as a set neighbour for
  // the pixels below it and to its right.
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      uint8_t& p = w.ridges[y * W + x];
      if (!p && w.ridges[(y - 1) * W + x] && w.ridges[(y + 1) * W + x] && w.ridges[y * W + x - 1] &&
          w.ridges[y * W + x + 1])
        p = 1;
    }
}

}  // namespace hollis
