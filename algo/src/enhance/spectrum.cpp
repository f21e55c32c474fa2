// Spectral boost: every 32 x 32 window with enough contrast has its spectrum
// raised to the power 1.4 in magnitude; the windows are averaged per pixel.
#include <cmath>
#include <complex>
#include <cstdio>
#include <new>
#include <vector>

#include "enhance/enhance.h"

namespace ridge::enhance {
namespace {

constexpr int kWindow = 32;
constexpr int kStep = 8;
constexpr float kVarianceThreshold = 150.0f;
constexpr double kMagnitudePower = 0.7;  // applied to re^2 + im^2

using Complex = std::complex<float>;

// In-place radix-2 FFT of 32 values with the given stride.
void Fft32(Complex* data, int stride, bool inverse) {
  // The 16 factors e^(-2πik/32) are built once and shared by every call.
  static const std::vector<Complex> twiddles = [] {
    std::vector<Complex> t(kWindow / 2);
    for (int i = 0; i < kWindow / 2; ++i)
      t[i] = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * i / kWindow));
    return t;
  }();
  // Bit-reversal reordering: j tracks the reversed bits of i, so for i = 1, j becomes 16 and those
  // two entries swap.
  for (int i = 1, j = 0; i < kWindow; ++i) {
    int bit = kWindow >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i * stride], data[j * stride]);
  }
  // The inverse uses the conjugate factors without dividing by 32, which is harmless because each
  // window is rescaled by its own minimum and maximum afterwards.
  for (int len = 2; len <= kWindow; len <<= 1) {
    const int step = kWindow / len;
    for (int i = 0; i < kWindow; i += len)
      for (int k = 0; k < len / 2; ++k) {
        Complex w = twiddles[k * step];
        if (inverse) w = std::conj(w);
        const Complex u = data[(i + k) * stride];
        const Complex v = data[(i + k + len / 2) * stride] * w;
        data[(i + k) * stride] = u + v;
        data[(i + k + len / 2) * stride] = u - v;
      }
  }
}

void Fft2d(Complex* data, bool inverse) {
  // Rows first with stride 1, then columns with stride 32.
  for (int r = 0; r < kWindow; ++r) Fft32(data + r * kWindow, 1, inverse);
  for (int c = 0; c < kWindow; ++c) Fft32(data + c, kWindow, inverse);
}

}  // namespace

int RaiseSpectrum(Plane& image) {
  // With a step of 8 and a window of 32, a pixel lies in at most 16 windows, so sums stay below 16
  // × 255 = 4080 and counts below 256.
  std::vector<uint16_t> sums;
  std::vector<uint8_t> counts;
  std::vector<Complex> window;
  try {
    sums.assign(ext::kPixels, 0);
    counts.assign(ext::kPixels, 0);
    window.resize(kWindow * kWindow);
  } catch (const std::bad_alloc&) {
    std::fputs("malloc fail\n", stdout);
    return -1;
  }
  for (int y0 = 0; y0 + kWindow <= ext::kH; y0 += kStep)
    for (int x0 = 0; x0 + kWindow <= ext::kW; x0 += kStep) {
      float sum = 0;
      for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c) {
          const float v = image.at(x0 + c, y0 + r);
          window[r * kWindow + c] = Complex(v, 0);
          sum += v;
        }
      const float mean = sum / (kWindow * kWindow);
      float variance = 0;
      for (const Complex& v : window) variance += (v.real() - mean) * (v.real() - mean);
      variance /= kWindow * kWindow;
      // Windows with too little contrast skip the transform and add white instead.
      if (variance > kVarianceThreshold) {
        Fft2d(window.data(), false);
        for (Complex& v : window) v *= static_cast<float>(std::pow(std::norm(v), kMagnitudePower));
        Fft2d(window.data(), true);
        float lo = window[0].real(), hi = lo;
        for (const Complex& v : window) {
          lo = std::min(lo, v.real());
          hi = std::max(hi, v.real());
        }
        for (int r = 0; r < kWindow; ++r)
          for (int c = 0; c < kWindow; ++c) {
            const int i = (y0 + r) * ext::kW + x0 + c;
            // Rescales the window to 0..255: with lo = -10 and hi = 90, a value of 40 adds 50 ×
            // 255 / 100 = 127.
            const int add = hi > lo ? static_cast<int>((window[r * kWindow + c].real() - lo) * 255 / (hi - lo)) : 255;
            sums[i] = static_cast<uint16_t>(sums[i] + add);
            ++counts[i];
          }
      } else {
        for (int r = 0; r < kWindow; ++r)
          for (int c = 0; c < kWindow; ++c) {
            const int i = (y0 + r) * ext::kW + x0 + c;
            sums[i] = static_cast<uint16_t>(sums[i] + 255);
            ++counts[i];
          }
      }
    }
  // Pixels in no window keep their value; the others get the truncated mean, so a sum of 510 over
  // 4 windows gives 127.
  for (int i = 0; i < ext::kPixels; ++i)
    if (counts[i]) image.px[i] = static_cast<uint8_t>(sums[i] / counts[i]);
  return 0;
}

}  // namespace ridge::enhance
