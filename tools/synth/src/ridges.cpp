// Gabor growth: noise filtered again and again along the ridge (smoothing) and
// across it (a band-pass at the local period) grows into clean ridges.
#include <algorithm>
#include <cmath>
#include <memory>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {
namespace {

struct Tap {
  int offset;  // in the padded image
  float weight;
};

struct Kernel {
  std::vector<Tap> along, across;
};

// One kernel per orientation bin and period bin.
class KernelBank {
 public:
  KernelBank(int stride, double minPeriod, double maxPeriod) : stride_(stride) {
    using namespace params;
    firstBin_ = static_cast<int>(std::floor(minPeriod / kPeriodStep));
    const int lastBin = static_cast<int>(std::ceil(maxPeriod / kPeriodStep));
    periodBins_ = lastBin - firstBin_ + 1;
    std::vector<Kernel> kernels(static_cast<size_t>(periodBins_) * kOrientationBins);
    for (int p = 0; p < periodBins_; ++p)
      for (int o = 0; o < kOrientationBins; ++o) Build(kernels[p * kOrientationBins + o], o, (firstBin_ + p) * kPeriodStep);
    Flatten(kernels, &Kernel::along, along);
    Flatten(kernels, &Kernel::across, across);
  }

  uint16_t Index(float orientation, float period) const {
    using namespace params;
    int o = static_cast<int>(orientation * (kOrientationBins / kPi) + 0.5f) % kOrientationBins;
    int p = static_cast<int>(period / kPeriodStep + 0.5f) - firstBin_;
    p = std::clamp(p, 0, periodBins_ - 1);
    return static_cast<uint16_t>(p * kOrientationBins + o);
  }

  // Every kernel's taps side by side, each padded with empty taps to one length.
  struct Table {
    int taps = 0;
    std::vector<int> offsets;
    std::vector<float> weights;
  };
  Table along, across;

 private:
  void Build(Kernel& k, int bin, double period) const {
    using namespace params;
    const double theta = bin * kPi / kOrientationBins;
    // Tangent (cos, -sin) in pixel coordinates (y down), normal (sin, cos).
    const double tx = Cos(theta), ty = -Sin(theta), nx = -ty, ny = tx;
    double sum = 0;
    for (int i = -kAlongHalfLength; i <= kAlongHalfLength; ++i) {
      const float w = static_cast<float>(Exp(-i * i / (2 * kAlongSigma * kAlongSigma)));
      k.along.push_back({Offset(std::nearbyint(i * tx), std::nearbyint(i * ty)), w});
      sum += w;
    }
    for (auto& t : k.along) t.weight = static_cast<float>(t.weight / sum);

    const int half = static_cast<int>(std::ceil(kAcrossReach * period));
    const double sigma = kAcrossSigma * period;
    std::vector<double> gauss, wave;
    double gSum = 0, wSum = 0;
    for (int j = -half; j <= half; ++j) {
      const int ox = static_cast<int>(std::nearbyint(j * nx)), oy = static_cast<int>(std::nearbyint(j * ny));
      const double d = ox * nx + oy * ny;  // true distance across the ridge
      const double g = Exp(-d * d / (2 * sigma * sigma));
      const double c = Cos(2 * kPi * d / period);
      k.across.push_back({Offset(ox, oy), 0});
      gauss.push_back(g);
      wave.push_back(c);
      gSum += g;
      wSum += g * c;
    }
    // No response to a flat image; unit response to a ridge wave of the period.
    double response = 0;
    for (size_t j = 0; j < gauss.size(); ++j) {
      gauss[j] = gauss[j] * (wave[j] - wSum / gSum);
      response += gauss[j] * wave[j];
    }
    for (size_t j = 0; j < gauss.size(); ++j) k.across[j].weight = static_cast<float>(gauss[j] / response);
  }

  static void Flatten(const std::vector<Kernel>& kernels, std::vector<Tap> Kernel::*taps, Table& table) {
    for (const Kernel& k : kernels) table.taps = std::max(table.taps, static_cast<int>((k.*taps).size()));
    for (const Kernel& k : kernels)
      for (int j = 0; j < table.taps; ++j) {
        const bool real = j < static_cast<int>((k.*taps).size());
        table.offsets.push_back(real ? (k.*taps)[j].offset : 0);
        table.weights.push_back(real ? (k.*taps)[j].weight : 0.f);
      }
  }

  int Offset(double ox, double oy) const { return static_cast<int>(oy) * stride_ + static_cast<int>(ox); }

  int stride_;
  int firstBin_ = 0, periodBins_ = 1;
};


// A field of ridges being grown, with a zero frame wide enough for every kernel:
// the frame neither feeds nor drains the growth.
class Growth {
 public:
  Growth(const std::vector<float>& orientation, const std::vector<float>& period, int width, int height)
      : width_(width), height_(height) {
    const auto [minP, maxP] = std::minmax_element(period.begin(), period.end());
    margin_ = static_cast<int>(std::ceil(std::max<double>(params::kAlongHalfLength, params::kAcrossReach * *maxP))) + 2;
    stride_ = width + 2 * margin_;
    bank_ = std::make_unique<KernelBank>(stride_, *minP, *maxP);
    field_.assign(static_cast<size_t>(stride_) * (height + 2 * margin_), 0.f);
    along_ = field_;
    kernels_.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < kernels_.size(); ++i) kernels_[i] = bank_->Index(orientation[i], period[i]);
  }

  float& At(int x, int y) { return field_[static_cast<size_t>(y + margin_) * stride_ + x + margin_]; }

  void Pass() {
    Filter(field_, along_, bank_->along, 1.f);
    Filter(along_, field_, bank_->across, static_cast<float>(params::kGrowthGain));
  }

 private:
  void Filter(const std::vector<float>& from, std::vector<float>& to, const KernelBank::Table& table, float gain) {
    const int n = table.taps;
    for (int y = 0; y < height_; ++y) {
      const uint16_t* k = &kernels_[static_cast<size_t>(y) * width_];
      const float* src = &from[static_cast<size_t>(y + margin_) * stride_ + margin_];
      float* dst = &to[static_cast<size_t>(y + margin_) * stride_ + margin_];
      for (int x = 0; x < width_; ++x) {
        const int* offset = &table.offsets[static_cast<size_t>(k[x]) * n];
        const float* weight = &table.weights[static_cast<size_t>(k[x]) * n];
        float sum = 0;
        for (int j = 0; j < n; ++j) sum += weight[j] * src[x + offset[j]];
        dst[x] = std::clamp(gain * sum, -1.f, 1.f);
      }
    }
  }

  int width_, height_, margin_, stride_;
  std::unique_ptr<KernelBank> bank_;
  std::vector<float> field_, along_;
  std::vector<uint16_t> kernels_;  // per pixel, its kernel in the bank
};

}  // namespace

std::vector<float> GrowRidges(Random& random, const std::vector<float>& orientation,
                              const std::vector<float>& period, int width, int height) {
  // Ridges first grow at half size, where a pass is cheap and far-apart regions
  // settle into one another quickly, then are refined at full size.
  const int hw = (width + 1) / 2, hh = (height + 1) / 2;
  std::vector<float> halfOrientation(static_cast<size_t>(hw) * hh), halfPeriod(halfOrientation.size());
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x) {
      const size_t from = static_cast<size_t>(2 * y) * width + 2 * x, to = static_cast<size_t>(y) * hw + x;
      halfOrientation[to] = orientation[from];
      halfPeriod[to] = period[from] / 2;
    }
  Growth coarse(halfOrientation, halfPeriod, hw, hh);
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x) coarse.At(x, y) = static_cast<float>(random.Uniform(-1, 1));
  for (int pass = 0; pass < params::kCoarsePasses; ++pass) coarse.Pass();

  Growth fine(orientation, period, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Bilinear, coarse pixel (i, j) sitting on fine pixel (2i, 2j).
      const int cx = std::min(x / 2, hw - 1), cy = std::min(y / 2, hh - 1);
      const int nx = std::min(cx + 1, hw - 1), ny = std::min(cy + 1, hh - 1);
      const float fx = (x & 1) ? 0.5f : 0.f, fy = (y & 1) ? 0.5f : 0.f;
      const float top = coarse.At(cx, cy) + (coarse.At(nx, cy) - coarse.At(cx, cy)) * fx;
      const float bottom = coarse.At(cx, ny) + (coarse.At(nx, ny) - coarse.At(cx, ny)) * fx;
      fine.At(x, y) = top + (bottom - top) * fy;
    }
  for (int pass = 0; pass < params::kFinePasses; ++pass) fine.Pass();

  std::vector<float> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = fine.At(x, y);
  return out;
}

namespace {

// Running mean over 2 * radius + 1 samples spaced `step` apart, the ends repeated.
void BoxLine(const float* in, float* out, int n, int step, int radius) {
  const float scale = 1.f / (2 * radius + 1);
  auto at = [&](int i) { return in[std::clamp(i, 0, n - 1) * step]; };
  float sum = 0;
  for (int k = -radius; k <= radius; ++k) sum += at(k);
  for (int i = 0; i < n; ++i) {
    out[i * step] = sum * scale;
    sum += at(i + radius + 1) - at(i - radius);
  }
}

}  // namespace

std::vector<float> SoftenRidges(const std::vector<float>& ridges, int width, int height, int radius) {
  std::vector<float> a = ridges, b(ridges.size());
  for (int round = 0; round < 2; ++round) {
    for (int y = 0; y < height; ++y) BoxLine(&a[static_cast<size_t>(y) * width], &b[static_cast<size_t>(y) * width], width, 1, radius);
    for (int x = 0; x < width; ++x) BoxLine(&b[x], &a[x], height, width, radius);
  }
  return a;
}

}  // namespace fpsynth
