// Oriented means of a whole image, each pixel with its own kernel: the line
// kernel of its orientation, or the 3 x 3 mean. Near the border the taps
// outside the image are left out and the mean is taken over the rest.
//
// Neighbouring pixels are computed together (eight with SSE2, sixteen with
// AVX2 where the processor has it): once for every distinct kernel among them,
// since the orientation field changes slowly along a row. Where sixteen pixels
// have several line kernels of neighbouring orientations, AVX2 sums each tap
// offset that any of them uses once, each pixel weighting it by its own kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "line_kernel.h"

namespace clientengine {

// Kernel of a pixel: 0..119 the line kernel of that orientation.
constexpr uint8_t kBoxKernel = 120;  // the 3 x 3 mean
constexpr uint8_t kKeepPixel = 255;  // the pixel stays as it is

class OrientedMeanRows {
 public:
  static constexpr int kLanes = 8, kWideLanes = 16;
  // The ways of computing a row; all give the same means.
  enum class Code { kPortable, kSse2, kAvx2 };
  static bool Supports(Code code);

  // Takes a copy of `src`, so the means may be written back into it.
  explicit OrientedMeanRows(const Image& src);
  ~OrientedMeanRows();
  OrientedMeanRows(const OrientedMeanRows&) = delete;
  OrientedMeanRows& operator=(const OrientedMeanRows&) = delete;

  // The kernels of the row to compute: width() entries to fill.
  uint8_t* Kernels() { return kernels_.data(); }
  // Writes the means of row y into out (width() pixels) with the kernels set;
  // returns whether any pixel changed.
  // Uses the fastest code the processor supports.
  bool Row(int y, uint8_t* out);
  // The same with the given code, which the processor must support.
  bool RowWith(Code code, int y, uint8_t* out);
  // The same with plain C++, one pixel at a time (also the code without SSE2).
  bool PortableRow(int y, uint8_t* out);

 private:
  struct Terms;
  const int16_t* At(int x, int y) const { return padded_.data() + size_t(y + kPadY) * stride_ + kPadX + x; }
  uint8_t BorderMean(int kernel, int x, int y) const;
  // The mean of a pixel within the kernels' reach of the border from the sum
  // of its taps inside.
  uint8_t BorderQuotient(int kernel, uint32_t sum, int x, int y) const;
  bool Fits(int kernel, int x, int y) const;
  static void SetKernel(Terms& t, int kernel, int stride);
  static uint32_t InsideWeights(const Terms& t, const uint8_t* column, const uint8_t* row);
  static const uint32_t* BorderWeights();
  template <typename Ops>
  bool ChunkedRow(int y, uint8_t* out);
  struct Sse2Ops;
  struct Avx2Ops;
  struct TapTable;
  static const TapTable& Taps();
  bool Sse2Row(int y, uint8_t* out);
  bool Avx2Row(int y, uint8_t* out);

  static constexpr int kPadX = 8, kPadY = kKernelReach, kBandPlaces = 2 * kKernelReach + 1;
  int width_, height_, stride_;
  std::vector<int16_t> padded_;  // the image with a border of zeros
  std::vector<uint8_t> kernels_;
  std::vector<uint8_t> insideColumn_, insideRow_;  // 1 inside the image, 0 on its border of zeros
  std::vector<Terms> terms_;
  // Each tap of TapTable: its two offsets in padded_ and where its weights start.
  struct TapPlace {
    ptrdiff_t plus, minus, weights;
  };
  std::vector<TapPlace> tapPlaces_;
  const uint32_t* borderWeights_;  // BorderWeights(), or null for an image too small for it
};

// Every pixel of `dst` (may be `src`) becomes the oriented mean of `src` along
// orientation(i) (a negative value: the 3 x 3 mean), for the pixels where
// want(i) holds. Returns whether any pixel changed.
template <typename OrientationAt, typename Want>
bool OrientedMeans(const Image& src, Image& dst, OrientationAt orientation, Want want) {
  OrientedMeanRows means(src);
  uint8_t* kernels = means.Kernels();
  const int w = src.width;
  bool changed = false;
  for (int y = 0; y < src.height; ++y) {
    const size_t base = size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t i = base + x;
      int o;
      kernels[x] = !want(i) ? kKeepPixel : (o = orientation(i)) < 0 ? kBoxKernel : uint8_t(o);
    }
    changed |= means.Row(y, dst.row(y));
  }
  return changed;
}

}  // namespace clientengine
