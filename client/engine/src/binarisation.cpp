// Black-and-white ridge image: plain or density-adaptive thresholds against
// window means, the majority filter, and the ridge density of the print.
#include "geometry.h"
#include "stages.h"
#include "vector4.h"
#include "window_means.h"

namespace clientengine {
namespace {

constexpr int kWhite = 255;
// A 3 x 3 window of a binary image that is neither all black nor all white.
constexpr int kMixedLow = 9, kMixedHigh = 2286;
// A 3 x 3 window with a white majority.
constexpr int kMajority = 1152;

// 3 x 3 window sums of row y (1 .. height - 2) at x = 1 .. width - 2.
class Window3Rows {
 public:
  explicit Window3Rows(const Image& img) : img_(img), columns_(img.width), sums_(img.width) {}
  const uint16_t* Row(int y) {
    const int w = img_.width;
    const uint8_t *up = img_.row(y - 1), *mid = img_.row(y), *down = img_.row(y + 1);
    uint16_t *column = columns_.data(), *sum = sums_.data();
    for (int x = 0; x < w; ++x) column[x] = uint16_t(up[x] + mid[x] + down[x]);
    for (int x = 1; x < w - 1; ++x) sum[x] = uint16_t(column[x - 1] + column[x] + column[x + 1]);
    return sum;
  }

 private:
  const Image& img_;
  std::vector<uint16_t> columns_, sums_;
};

bool Mixed(int sum) { return sum >= kMixedLow && sum <= kMixedHigh; }

// The transition density of a window with `transitions` of its `prints` print
// pixels, weighed by the orientation factor: 255 x transitions / prints
// rounded down (the correctly rounded quotient of these integers below 2^31
// truncates to it: one that is not whole lies at least 1 / prints below the
// next integer), x factor / 100; 0 without print pixels.
// Without branches, so that the loops vectorise.
inline uint8_t TransitionDensity(int32_t transitions, int32_t prints, int32_t factor) {
  const int32_t none = prints == 0;
  const int32_t q = int32_t(double(transitions * 255) / double(prints + none));
  return uint8_t(q * factor / 100 * (1 - none));
}

// TransitionDensity of the windows x = 0 .. count - 1 whose counts are the
// differences of the prefix sums at x + span and at x.
CLIENTENGINE_VECTOR_CLONES
void WholeDensities(const int32_t* __restrict transitions, const int32_t* __restrict prints, int span,
                    const uint8_t* __restrict factor, uint8_t* __restrict out, int count) {
  for (int x = 0; x < count; ++x)
    out[x] = TransitionDensity(transitions[x + span] - transitions[x], prints[x + span] - prints[x], factor[x]);
}

// Binarises W, summed in `sums`, with the window that the density chooses.
CLIENTENGINE_VECTOR_CLONES
void BinariseByDensity(const IntegralImage& sums, Image& w, const Image& density, const EngineContext& c,
                       uint8_t densityMask) {
  IntegralMeanRows small(sums, c.smallBinarisationRadius), medium(sums, c.mediumBinarisationRadius),
      large(sums, c.largeBinarisationRadius);
  const int width = w.width, smallLimit = c.smallRadiusDensityLimit, mediumLimit = c.mediumRadiusDensityLimit;
  for (int y = 0; y < w.height; ++y) {
    const uint8_t *s = small.Row(y), *m = medium.Row(y), *l = large.Row(y), *dens = density.row(y);
    uint8_t* row = w.row(y);
    for (int x = 0; x < width; ++x) {
      const int d = dens[x] & densityMask;
      const uint8_t smallMean = s[x], mediumMean = m[x], largeMean = l[x];
      const uint8_t mean = d >= smallLimit ? smallMean : d >= mediumLimit ? mediumMean : largeMean;
      row[x] = row[x] >= mean ? kWhite : 0;
    }
  }
}

}  // namespace

void PlainBinarise(Image& w, int radius) {
  const Image src = w;
  WindowMeanRows mean(src, radius);
  for (int y = 0; y < w.height; ++y) {
    const uint8_t *m = mean.Row(y), *in = src.row(y);
    uint8_t* out = w.row(y);
    for (int x = 0; x < w.width; ++x) out[x] = in[x] >= m[x] ? kWhite : 0;
  }
}

CLIENTENGINE_VECTOR_CLONES
void AdaptiveBinarise(Image& w, const Image& m, const EngineContext& c, Image& density, Image& ridgeMap) {
  const int width = w.width, height = w.height;
  // Two-scale threshold.
  const IntegralImage sums(w);
  Image threshold = Image::Unfilled(width, height);
  {
    IntegralMeanRows small(sums, c.smallBinarisationRadius), large(sums, c.largeBinarisationRadius);
    for (int y = 0; y < height; ++y) {
      const uint8_t *s = small.Row(y), *l = large.Row(y), *in = w.row(y);
      uint8_t* out = threshold.row(y);
      for (int x = 0; x < width; ++x) out[x] = in[x] >= (s[x] + l[x]) / 2 ? kWhite : 0;
    }
  }
  // Print pixels, and transitions: print pixels off the border whose threshold
  // window is mixed.
  Image print = Image::Unfilled(width, height), transition(width, height, 0);
  const uint8_t* mask = m.pixels.data();
  uint8_t* inPrint = print.pixels.data();
  for (size_t i = 0, n = m.pixels.size(); i < n; ++i) inPrint[i] = uint8_t((mask[i] & kBackground) == 0);
  Window3Rows windows(threshold);
  for (int y = 1; y < height - 1; ++y) {
    const uint16_t* sum = windows.Row(y);
    const uint8_t* p = print.row(y);
    uint8_t* t = transition.row(y);
    for (int x = 1; x < width - 1; ++x) t[x] = p[x] & Mixed(sum[x]);
  }
  // Transition density over the print in each window, weighed by the orientation.
  const int r = c.densityRadius;
  uint8_t factor[256];
  for (int v = 0; v < 256; ++v) factor[v] = uint8_t(OrientationFactor(OrientationOf(uint8_t(v))));
  Image raw = Image::Unfilled(width, height);
  WindowColumns transitions(transition, r), prints(print, r);
  std::vector<uint8_t> rowFactors(static_cast<size_t>(width));
  // The windows cut at the left and right ends, and the whole ones between.
  const int inner = std::min(width, r + 1), outer = std::max(inner, width - r);
  for (int y = 0; y < height; ++y) {
    const int32_t *tp = transitions.Prefix(y), *pp = prints.Prefix(y);
    const uint8_t* mrow = m.row(y);
    uint8_t* f = rowFactors.data();
    for (int x = 0; x < width; ++x) f[x] = factor[mrow[x]];
    uint8_t* out = raw.row(y);
    auto cut = [&](int x) {
      const int from = std::max(0, x - r), to = std::min(width, x + r + 1);
      out[x] = TransitionDensity(tp[to] - tp[from], pp[to] - pp[from], f[x]);
    };
    for (int x = 0; x < inner; ++x) cut(x);
    if (outer > inner)
      WholeDensities(tp + inner - r, pp + inner - r, 2 * r + 1, f + inner, out + inner, outer - inner);
    for (int x = outer; x < width; ++x) cut(x);
  }
  density = BoxMean(raw, c.densitySmoothingRadius);
  ridgeMap = density;
  BinariseByDensity(sums, w, density, c, 0xFF);
}

void BinariseByDensity(Image& w, const Image& density, const EngineContext& c, uint8_t densityMask) {
  BinariseByDensity(IntegralImage(w), w, density, c, densityMask);
}

CLIENTENGINE_VECTOR_CLONES
void MajorityFilter(Image& w) {
  // The border turns white; inside, a pixel follows the majority of its window.
  const Image src = w;
  const int width = w.width, height = w.height;
  Window3Rows windows(src);
  for (int y = 0; y < height; ++y) {
    uint8_t* out = w.row(y);
    if (y == 0 || y == height - 1 || width <= 2) {
      std::fill(out, out + width, kWhite);
      continue;
    }
    const uint16_t* sum = windows.Row(y);
    out[0] = out[width - 1] = kWhite;
    for (int x = 1; x < width - 1; ++x) out[x] = sum[x] >= kMajority ? kWhite : 0;
  }
}

CLIENTENGINE_VECTOR_CLONES
int RidgeDensity(const Image& binary, const Image& m) {
  int64_t print = 0, mixed = 0;
  Window3Rows windows(binary);
  for (int y = 1; y < binary.height - 1; ++y) {
    const uint16_t* sum = windows.Row(y);
    const uint8_t* mrow = m.row(y);
    int rowPrint = 0, rowMixed = 0;
    for (int x = 1; x < binary.width - 1; ++x) {
      const int inPrint = !IsBackground(mrow[x]);
      rowPrint += inPrint;
      rowMixed += inPrint & Mixed(sum[x]);
    }
    print += rowPrint, mixed += rowMixed;
  }
  return print ? int(mixed * 255 / print) : 0;
}

}  // namespace clientengine
