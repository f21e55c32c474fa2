// Orientation, ridge periods, enhancement and binarisation.
#include <algorithm>
#include <array>
#include <cmath>

#include "pipeline_stages.h"

namespace hollis {
namespace {

// Radians to orientation steps: pp::kTurn steps make a full turn, so a half-turn orientation needs
// no further scaling after the doubled angle is halved.
constexpr double kStepsPerRadian = pp::kTurn / (2 * M_PI);

// Orientation (0..251) of a doubled-angle vector.
int HalfTurnDirection(double doubledSin, double doubledCos) {
  // Halving undoes the angle doubling of the tensor terms, so opposite gradient vectors yield the
  // same orientation.
  double a = std::atan2(doubledSin, doubledCos) / 2;  // -pi/2 .. pi/2
  int d = static_cast<int>(std::lround(a * kStepsPerRadian));
  // The % operator keeps the sign of a negative dividend, so negative angles are moved up by one
  // half turn on the next line.
  d %= pp::kHalfTurn;
  return d < 0 ? d + pp::kHalfTurn : d;
}

// Difference of two orientations the shorter way round the half turn.
int OrientationGap(int a, int b) {
  // For example, with a = 5 and b = kHalfTurn - 2, d is kHalfTurn - 7 and the result is 7, because
  // the orientations meet across the wrap.
  const int d = std::abs(a - b) % pp::kHalfTurn;
  return std::min(d, pp::kHalfTurn - d);
}

// Box sums of a plane over a square of `radius`, clipped to the image.
class BoxSums {
 public:
  // Summed-area table with an extra zero row and column: entry (y+1, x+1) holds the sum of all
  // values at rows up to y and columns up to x. Each entry is the entry above plus the running row
  // sum.
  BoxSums(const std::vector<int>& plane, int width, int height) : w_(width), h_(height) {
    sums_.assign(size_t(width + 1) * (height + 1), 0);
    for (int y = 0; y < height; ++y) {
      long row = 0;
      for (int x = 0; x < width; ++x) {
        row += plane[y * width + x];
        sums_[(y + 1) * (w_ + 1) + x + 1] = sums_[y * (w_ + 1) + x + 1] + row;
      }
    }
  }
  // Clips the square to the image, so count shrinks at borders. Radius 2 at (0, 0) gives a 3 x 3
  // window and count 9. Four corner reads then give the sum in constant time.
  long Sum(int y, int x, int radius, int* count = nullptr) const {
    const int y0 = std::max(0, y - radius), y1 = std::min(h_ - 1, y + radius);
    const int x0 = std::max(0, x - radius), x1 = std::min(w_ - 1, x + radius);
    if (count) *count = (y1 - y0 + 1) * (x1 - x0 + 1);
    auto at = [&](int yy, int xx) { return sums_[yy * (w_ + 1) + xx]; };
    return at(y1 + 1, x1 + 1) - at(y0, x1 + 1) - at(y1 + 1, x0) + at(y0, x0);
  }

 private:
  int w_, h_;
  // Row-major with stride w_ + 1, holding (width + 1) * (height + 1) entries.
  std::vector<long> sums_;
};

}  // namespace

// Needs w.levels16, w.scale and w.grid. It writes per-pixel direction and uncertainty, then
// per-block direction and uncertainty from them, then pulls doubtful pixels to their block's
// direction. EstimatePeriods and EnhanceAndBinarise both read these results.
void EstimateOrientation(Work& w) {
  const int W = w.width, H = w.height;
  const auto& L = w.levels16;
  // Normalised doubled-angle gradient terms of every pixel.
  std::vector<int> termA(W * H, 0), termB(W * H, 0), counted(W * H, 0);
  // Central differences need both neighbours, so border pixels stay uncounted with zero terms.
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const int dx = L[y * W + x + 1] - L[y * W + x - 1];
      const int dy = L[(y + 1) * W + x] - L[(y - 1) * W + x];
      const int m2 = dx * dx + dy * dy;
      // Gradients with a squared magnitude below 5 are left uncounted, so flat areas do not dilute
      // the window average.
      if (m2 < 5) continue;
      // The two terms are 127 cos 2θ and 127 sin 2θ of the gradient angle. Doubling makes opposite
      // gradients agree. For dx = 3 and dy = 0, m2 is 9, termA is 127 and termB is 0.
      termA[y * W + x] = 127 * (dx * dx - dy * dy) / m2;
      termB[y * W + x] = 127 * 2 * dx * dy / m2;
      counted[y * W + x] = 1;
    }
  const BoxSums sumA(termA, W, H), sumB(termB, W, H), sumN(counted, W, H);
  const int radius = w.scale.Of(pp::kOrientationRadius);
  w.direction.assign(W * H, pp::kNoDirection);
  w.uncertainty.assign(W * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int window = 0;
      const long n = sumN.Sum(y, x, radius, &window);
      // Windows where under a tenth of the pixels have a counted gradient keep kNoDirection and
      // uncertainty 0. The n == 0 test also guards the division.
      if (n * 10 < window || n == 0) continue;
      const double a = double(sumA.Sum(y, x, radius)) / n, b = double(sumB.Sum(y, x, radius)) / n;
      // Eigenvalues of the averaged tensor: (127 +- |(a, b)|) / 2.
      const double spread = std::min(127.0, std::sqrt(a * a + b * b));
      const double larger = (127 + spread) / 2, smaller = (127 - spread) / 2;
      // Gradients run across the ridges: the ridge lies a quarter turn from them.
      int d = HalfTurnDirection(b, a) + pp::kHalfTurn / 2;
      w.direction[y * W + x] = static_cast<uint8_t>(d % pp::kHalfTurn);
      // 255 × smaller / larger is near 255 for an isotropic window (spread 0) and 0 for a
      // perfectly coherent one (spread 127). The result is clamped to at least 1, so 0 still marks
      // skipped pixels; the block loop treats u < 1 as unusable.
      w.uncertainty[y * W + x] = static_cast<uint8_t>(std::clamp<int>(int(255 * smaller / larger), 1, 255));
    }

  // Block directions and mean uncertainties.
  const Grid& grid = w.grid;
  // Defaults stay in place for blocks whose usable pixels give a zero vector (see the continue
  // below).
  w.blockDirection.assign(grid.Count(), pp::kNoDirection);
  w.blockUncertainty.assign(grid.Count(), 255);
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      double ss = 0, cc = 0;
      long uSum = 0;
      // Pixels are indexed without clipping, so the grid must lie within the image.
      for (int y = grid.top + br * grid.size; y < grid.top + (br + 1) * grid.size; ++y)
        for (int x = grid.left + bc * grid.size; x < grid.left + (bc + 1) * grid.size; ++x) {
          const int u = w.uncertainty[y * W + x], d = w.direction[y * W + x];
          // Unusable pixels add 255 to the uncertainty sum, pulling mostly unusable blocks toward
          // 255.
          if (u < 1 || u > pp::kUsableUncertainty || d == pp::kNoDirection) {
            uSum += 255;
            continue;
          }
          // The weight grows with the square of certainty: u = 127 gives 128² / 64 = 256.
          const double weight = (255 - u) * (255 - u) / 64.0;
          // Doubling the angle makes orientations near 0 and near kHalfTurn reinforce rather than
          // cancel.
          const double a = 2 * d / kStepsPerRadian;
          ss += weight * std::sin(a);
          cc += weight * std::cos(a);
          uSum += u;
        }
      const int b = br * grid.cols + bc;
      if (ss == 0 && cc == 0) continue;
      w.blockUncertainty[b] = static_cast<uint8_t>(uSum / (grid.size * grid.size));
      w.blockDirection[b] = static_cast<uint8_t>(HalfTurnDirection(ss, cc));
    }
  // Pixels that stray from a doubtful block's direction take the block's.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int b = grid.At(y, x);
      // Only blocks that have a direction and a mean uncertainty of at least kRepairUncertainty
      // are used; b < 0 marks a pixel outside the grid.
      if (b < 0 || w.blockDirection[b] == pp::kNoDirection || w.blockUncertainty[b] < pp::kRepairUncertainty) continue;
      uint8_t& d = w.direction[y * W + x];
      // Only the direction is replaced; the pixel's uncertainty is left as it was.
      if (w.uncertainty[y * W + x] >= pp::kRepairPixelUncertainty && d != pp::kNoDirection &&
          OrientationGap(d, w.blockDirection[b]) > pp::kRepairTolerance)
        d = w.blockDirection[b];
    }
}

// Runs after EstimateOrientation. For each coarse cell it scores each half-period p by squared
// grey differences between points p either side of each usable pixel, along the ridge normal. It
// then repairs unclear cells from clear neighbours and sets imageClass and blockClass.
void EstimatePeriods(Work& w) {
  const int W = w.width, H = w.height;
  const Scale& s = w.scale;
  const int size = std::max(1, s.coarse);
  // Cells are centred in the image with the leftover margin split. For W = 100 and size 16, cols
  // is 6 and left is 2.
  const int rows = H / size, cols = W / size, top = (H % size) / 2, left = (W % size) / 2;
  // pMax is at least pMin + 1, so score always has at least two entries.
  const int pMin = s.Of(pp::kMinHalfPeriod), pMax = std::max(pMin + 1, s.Of(pp::kMaxHalfPeriod));
  const int radius = s.Of(pp::kPeriodRadius);
  const int16_t* sine = SineTable();
  const int16_t* cosine = CosineTable();
  auto usable = [&](int y, int x) {
    if (y < 0 || x < 0 || y >= H || x >= W) return false;
    const int u = w.uncertainty[y * W + x];
    return u >= 1 && u <= pp::kUsableUncertainty;
  };
  std::vector<int> p1(rows * cols, 0), p2(rows * cols, 0);
  for (int cr = 0; cr < rows; ++cr)
    for (int cc = 0; cc < cols; ++cc) {
      const int cy = top + cr * size + size / 2, cx = left + cc * size + size / 2;
      std::vector<long> score(pMax - pMin + 1, 0);
      for (int p = pMin; p <= pMax; ++p)
        for (int y = cy - radius; y <= cy + radius; ++y)
          for (int x = cx - radius; x <= cx + radius; ++x) {
            if (!usable(y, x)) continue;
            const int normal = (w.direction[y * W + x] + pp::kHalfTurn / 2) % pp::kHalfTurn;
            // (p·table + 512) >> 10 rounds p·table / 1024, so the table entries are read as fixed
            // point with ten fractional bits.
            const int dy = (p * sine[normal] + 512) >> 10, dx = (p * cosine[normal] + 512) >> 10;
            if (!usable(y + dy, x + dx) || !usable(y - dy, x - dx)) continue;
            // The two samples are 2p apart across the ridges. When 2p equals the ridge period they
            // fall on the same phase, so a low score marks the half-period.
            const int d = w.grey[(y + dy) * W + x + dx] - w.grey[(y - dy) * W + x - dx];
            score[p - pMin] += long(d) * d;
          }
      // Local minima over the half-period.
      const int n = int(score.size());
      long sMax = 0;
      std::vector<int> minima;
      for (int i = 0; i < n; ++i) {
        sMax = std::max(sMax, score[i]);
        // An interior minimum has a non-strict left test and a strict right test, so a plateau
        // counts once at its right end. For scores 5, 3, 3, 6 only index 2 qualifies.
        const bool isMin = (i == 0 && n > 1 && score[0] < score[1]) ||
                           (i > 0 && i < n - 1 && score[i - 1] >= score[i] && score[i] < score[i + 1]) ||
                           (i == n - 1 && n > 1 &&
                            (score[i] < score[i - 1] || (n > 2 && score[i] == score[i - 1] && score[i] < score[i - 2])));
        if (isMin) minima.push_back(i);
      }
      // An all-zero score, such as when no usable pairs exist, leaves both periods at 0.
      if (minima.empty() || sMax == 0) continue;
      // Ties in score go to the shorter half-period.
      std::sort(minima.begin(), minima.end(), [&](int a, int b) { return score[a] < score[b] || (score[a] == score[b] && a < b); });
      const int best = minima[0];
      const long S = score[best];
      const bool atEnd = best == 0 || best == n - 1;
      bool clear;
      // Without a rival, the best score must be under 4/9 of the maximum, or under 2/3 when it is
      // not at an end. For sMax 900, S = 390 is clear because 3510 < 3600.
      if (minima.size() == 1)
        clear = 9 * S < 4 * sMax || (!atEnd && 3 * S < 2 * sMax);
      else {
        const long S2 = score[minima[1]];
        clear = 3 * S < 2 * S2 || (!atEnd && 5 * S < 4 * S2 && 3 * S < 2 * sMax);
      }
      const int b = cr * cols + cc;
      // p2 equal to p1 marks a clear cell. An unclear one keeps its runner-up period in p2, or 0
      // if there is none.
      p1[b] = s.ToRef(2 * (best + pMin));
      p2[b] = clear ? p1[b] : (minima.size() > 1 ? s.ToRef(2 * (minima[1] + pMin)) : 0);
    }
  // Repair periods that are not clear from their clear neighbours.
  for (int cr = 0; cr < rows; ++cr)
    for (int cc = 0; cc < cols; ++cc) {
      const int b = cr * cols + cc;
      // Skips empty cells and clear cells.
      if (p1[b] <= 0 || p1[b] == p2[b]) continue;
      int sum = 0, count = 0;
      for (int r = std::max(0, cr - 1); r <= std::min(rows - 1, cr + 1); ++r)
        for (int c = std::max(0, cc - 1); c <= std::min(cols - 1, cc + 1); ++c)
          if (p1[r * cols + c] == p2[r * cols + c] && p1[r * cols + c] > 0) {
            sum += p1[r * cols + c];
            ++count;
          }
      // Changes are made in place in raster order. A cell swapped to its p2 becomes clear for the
      // cells after it, so order matters.
      if (count == 0) {
        p1[b] = 0;
        continue;
      }
      const int mean = sum / count;
      if (p2[b] != 0) {
        // Takes whichever candidate lies nearer the neighbours' mean; a tie keeps p1.
        if (std::abs(p2[b] - mean) < std::abs(p1[b] - mean)) p1[b] = p2[b];
      } else if (std::abs(p1[b] - mean) > 3) {
        p1[b] = mean;
      }
    }
  // Indexed by the period clamped to 0..19, so every period of 19 or more shares the last entry
  // and an empty cell uses the first.
  static constexpr uint8_t kClassOfPeriod[20] = {7, 7, 7, 7, 7, 7, 5, 5, 6, 6, 7, 7, 7, 8, 8, 9, 9, 7, 7, 7};
  int low = 0, middle = 0, ten = 0, high = 0;
  std::vector<uint8_t> coarseClass(rows * cols, 7);
  for (int b = 0; b < rows * cols; ++b) {
    const int period = p1[b];
    coarseClass[b] = kClassOfPeriod[std::clamp(period, 0, 19)];
    if (period <= 0) continue;
    if (period <= 9) ++low;
    else if (period <= 12) ++middle;
    else ++high;
    if (period == 10) ++ten;
  }
  // For example, low 4, middle 6, ten 3 and high 1 give no strict low or high majority, and 6 < 4
  // + 3 gives class 6.
  if (low > middle && low > high) w.imageClass = 5;
  else if (high > low && high > middle) w.imageClass = 9;
  else w.imageClass = middle >= low + ten ? 7 : 6;
  const Grid& grid = w.grid;
  w.blockClass.assign(grid.Count(), static_cast<uint8_t>(w.imageClass));
  for (int br = 0; br < grid.rows; ++br)
    for (int bc = 0; bc < grid.cols; ++bc) {
      const int y = grid.top + br * grid.size + grid.size / 2, x = grid.left + bc * grid.size + grid.size / 2;
      // A -1 is needed because integer division truncates toward zero, so a centre just above the
      // margin would otherwise land in cell 0.
      const int cr = y < top ? -1 : (y - top) / size, cc = x < left ? -1 : (x - left) / size;
      if (cr >= 0 && cc >= 0 && cr < rows && cc < cols) w.blockClass[br * grid.cols + bc] = coarseClass[cr * cols + cc];
    }
}

namespace {

// One oriented smoothing pass with a local stretch.
std::vector<uint8_t> EnhancePass(const Work& w, const std::vector<uint8_t>& in, const std::vector<uint8_t>& lengths,
                                 uint8_t marker) {
  // Pixels already at or above marker pass through, keeping earlier passes' markers. The rest take
  // the mean of two oriented half-lines, stretched between the LocalLevels bounds.
  const int W = w.width, H = w.height;
  int largest = 0;
  for (auto g : lengths) largest = std::max<int>(largest, g);
  const int radius = std::max(largest, w.scale.Of(5));
  std::vector<uint8_t> low, high;
  LocalLevels(in, W, H, radius, 251, low, high);
  // With a nonzero mode, mid is 0, so every low-contrast pixel satisfies mid <= lo and becomes
  // marker.
  const int mid = w.mode == 0 ? 125 : 0;
  std::vector<uint8_t> out(in.size());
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
      // About 1.2 × g: 154 / 128 ≈ 1.203, so g = 5 gives 6 steps.
      const int steps = g * 154 / 128;
      auto best = [&](int sign) {
        LineStats chosen = WalkHalfLine(w, in, y, x, d, steps, sign);
        // Filters shorter than 3 use only the pixel direction. Longer ones also try ±15 steps and
        // keep the half-line of least variance, per side.
        if (g < 3) return chosen;
        auto variance = [](const LineStats& s) { return s.squares / s.count - (s.sum / s.count) * (s.sum / s.count); };
        for (int turn : {15, -15}) {
          const LineStats t = WalkHalfLine(w, in, y, x, (d + turn + pp::kHalfTurn) % pp::kHalfTurn, steps, sign);
          if (variance(t) < variance(chosen)) chosen = t;
        }
        return chosen;
      };
      const LineStats f = best(1), b = best(-1);
      // Both half-lines include the centre, so it is counted once. Scaling by 1000 and adding 500
      // rounds the mean to the nearest level.
      const int v = (1000 * (f.sum + b.sum - in[i]) / (f.count + b.count - 1) + 500) / 1000;
      const int lo = low[i], hi = high[i];
      // For a wide range, v is stretched linearly: lo 50, hi 150 and v 100 give half of
      // kClipLevel.
      if (hi - lo <= w.contrast / 8 && v >= mid)
        out[i] = mid <= lo ? marker : pp::kClipLevel;
      else if (v <= lo)
        out[i] = 0;
      else if (v >= hi)
        out[i] = pp::kClipLevel;
      else
        out[i] = static_cast<uint8_t>((v - lo) * pp::kClipLevel / (hi - lo));
    }
  return out;
}

// In thousandths of a grey level, matching m below. A positive bias lowers D and so raises the
// output; g 8 and up lower it.
int Bias(int g) {
  if (g <= 6) return 6400;
  if (g == 7) return 5000;
  if (g == 8) return -4200;
  return -10600;
}

// One binarisation pass: the oriented mean against the local mean.
std::vector<uint8_t> ThresholdPass(const Work& w, const std::vector<uint8_t>& in, const std::vector<uint8_t>& lengths,
                                   int radius, int band, uint8_t marker) {
  const int W = w.width, H = w.height;
  // BoxSums takes an int plane, so the bytes are widened first.
  std::vector<int> plane(in.begin(), in.end());
  const BoxSums sums(plane, W, H);
  std::vector<uint8_t> out(in.size());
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
      // Pixels already at 0 or the clip level are kept, so a later pass re-decides only grey
      // values.
      if (p == 0 || p >= pp::kClipLevel) {
        out[i] = static_cast<uint8_t>(p);
        continue;
      }
      const int g = lengths[i];
      const int steps = g * 154 / 128;
      const LineStats f = WalkHalfLine(w, in, y, x, w.direction[i], steps, 1);
      const LineStats b = WalkHalfLine(w, in, y, x, w.direction[i], steps, -1);
      const long m = 1000L * (f.sum + b.sum - p) / (f.count + b.count - 1);
      int n = 0;
      const long S = sums.Sum(y, x, radius, &n);
      // D is the local sum minus n copies of the biased oriented mean, in grey units.
      const long D = S - n * (m + Bias(g)) / 1000;
      // For band 48 and n = 25, K is 1200. D = 0 maps to about half of kClipLevel, and D runs
      // linearly from -K (clip level) to K (0).
      const long K = long(band) * n;
      if (D >= K)
        out[i] = 0;
      else if (D <= -K)
        out[i] = pp::kClipLevel;
      else
        out[i] = static_cast<uint8_t>((K + (K - D) * pp::kClipLevel) / (2 * K));
    }
  return out;
}

}  // namespace

// Needs the orientation and period results. It sets per-pixel filter lengths, runs two enhancement
// passes (markers 254, 253) into w.enhanced, then two threshold passes (252, 251). The dark result
// is cleaned into w.ridges by a 3 x 3 majority and hole filling.
void EnhanceAndBinarise(Work& w) {
  const int W = w.width, H = w.height;
  const Scale& s = w.scale;
  const Grid& grid = w.grid;
  // Filter lengths from the pixel's and its block's uncertainty and the block's class.
  std::vector<uint8_t> first(W * H, static_cast<uint8_t>(s.Of(2))), second(W * H, 0);
  const int b5 = s.ToRef(s.Of(5));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int b = grid.At(y, x);
      if (b < 0) continue;
      const int u = w.uncertainty[y * W + x], U = w.blockUncertainty[b], c = w.blockClass[b];
      int f = 2, g = 0;
      // Example: u = 100, U = 100 and c = 7 give q = 5 and I = 2, so f is 8 and g is b5 + 1. With
      // u = 40 and c = 6, I = -2 and q = 2, so the defaults stay.
      if (u >= 40 && U >= 40) {
        if (U <= 250 || u <= 120) {
          const int q = std::min(u / 20, 5);
          const int I = c - 10 + q;
          if (!(I < 0 && q < 4)) {
            f = I <= 0 ? 4 : I == 1 ? 6 : 8;
            g = c < 6 ? b5 - 1 : c == 6 ? b5 : c == 7 ? b5 + 1 : c == 8 ? b5 + 3 : b5 + 6;
          }
        }
        // Pixels very doubtful both alone and in their block get only a short second filter.
        if (U > 250 && u > 120) g = 2;
      }
      first[y * W + x] = static_cast<uint8_t>(s.Of(f));
      second[y * W + x] = static_cast<uint8_t>(s.Of(g));
    }
  // The second pass keeps pass1's 254 markers, since they are at or above 253.
  const std::vector<uint8_t> pass1 = EnhancePass(w, w.grey, first, 254);
  w.enhanced = EnhancePass(w, pass1, second, 253);

  // Binarisation lengths across and along the ridges.
  std::vector<uint8_t> across(W * H, static_cast<uint8_t>(s.Of(2))), along(W * H, static_cast<uint8_t>(s.Of(3)));
  std::vector<uint8_t> input = w.enhanced;
  const int C = w.imageClass;
  int maxAcross = 0, maxAlong = 3;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      const int b = grid.At(y, x);
      if (b < 0 || input[i] > pp::kClipLevel) continue;
      const int c = w.blockClass[b], U = w.blockUncertainty[b];
      if (U >= 240) {
        input[i] = pp::kBackground;
        continue;
      }
      // Example: c = 7 and U = 100 give t = 2; the clamp keeps t in 2..5.
      int t = U < 80 ? c - 6 : U <= 160 ? c - 5 : c - 4;
      t = std::clamp(t, 2, 5);
      int cp = c;
      if (c < C) {
        if (U > 160) ++cp;
        if (C - c >= 2 && U > 120) ++cp;
      }
      // Example: with cp = 7 and U = 60, a is 5.
      int a = U < 50 ? cp - 3 : U < 70 ? cp - 2 : U < 85 ? cp - 1 : (U > 150 && cp < 9) ? cp + 1 : cp;
      a = std::clamp(a, 3, 9);
      maxAlong = std::max(maxAlong, cp);
      across[i] = static_cast<uint8_t>(s.Of(t));
      along[i] = static_cast<uint8_t>(s.Of(a));
      maxAcross = std::max<int>(maxAcross, across[i]);
    }
  // The first radius is at least the scaled image class. The second pass passes through 252
  // markers and settled 0 or clip values, so it refines only in-band pixels.
  const std::vector<uint8_t> b1 = ThresholdPass(w, input, across, std::max(maxAcross, s.Of(C)), 48, 252);
  const std::vector<uint8_t> b2 = ThresholdPass(w, b1, along, std::max(maxAlong, 3), 16, 251);

  std::vector<uint8_t> ridge(W * H, 0);
  for (int i = 0; i < W * H; ++i) ridge[i] = b2[i] < pp::kRidgeLevel;
  // 3 x 3 majority, then fill single holes.
  w.ridges.assign(W * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int set = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy >= 0 && xx >= 0 && yy < H && xx < W) set += ridge[yy * W + xx];
        }
      // Reads ridge rather than w.ridges, so writes do not feed back. A count of 2 or less clears
      // the pixel and 6 or more sets it; border windows are smaller.
      w.ridges[y * W + x] = set <= 2 ? 0 : set >= 6 ? 1 : ridge[y * W + x];
    }
  // Reads w.ridges while writing it in raster order, so a filled pixel can count as a neighbour
  // for later ones.
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      uint8_t& p = w.ridges[y * W + x];
      if (!p && w.ridges[(y - 1) * W + x] && w.ridges[(y + 1) * W + x] && w.ridges[y * W + x - 1] &&
          w.ridges[y * W + x + 1])
        p = 1;
    }
}

}  // namespace hollis
