// Preview images and their image chain.
#include "clientparts/preview_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace clientparts {
namespace {

// A side counts only from 1 to kMaxImageSide, so zero, negative or oversized sizes are refused
// before any buffer is sized from them.
bool SizeInRange(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide;
}

std::size_t ByteCount(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// A scaled side, truncated; 0 when it does not fit an int.
int ScaledSide(int side, double factor) {
  const double scaled = side * factor;
  // The negated test also catches NaN, which fails every comparison; a negative, NaN or too large
  // product gives 0, which SizeInRange later refuses.
  if (!(scaled >= 0.0) || scaled > 2147483647.0) return 0;
  return static_cast<int>(scaled);
}

// The mean of the vertical and horizontal linear interpolations at (px, py).
void Sample(const uint8_t* source, int width, int height, double px, double py, uint8_t* out) {
  // A negative coordinate copies the pixel at the coordinates clamped to zero, fourth byte
  // included, instead of interpolating.
  if (px < 0 || py < 0) {
    const int x = std::max(0, static_cast<int>(px));
    const int y = std::max(0, static_cast<int>(py));
    std::memcpy(out, source + (static_cast<std::size_t>(y) * width + x) * 4, 4);
    return;
  }
  // Clamped as well, so that sums of steps a hair past the edge stay inside.
  const int x0 = std::min(static_cast<int>(px), width - 1);
  const int y0 = std::min(static_cast<int>(py), height - 1);
  const int x1 = std::min(x0 + 1, width - 1);
  const int y1 = std::min(y0 + 1, height - 1);
  const double fx = px - x0;
  const double fy = py - y0;
  const uint8_t* p00 = source + (static_cast<std::size_t>(y0) * width + x0) * 4;
  const uint8_t* p01 = source + (static_cast<std::size_t>(y1) * width + x0) * 4;
  const uint8_t* p10 = source + (static_cast<std::size_t>(y0) * width + x1) * 4;
  for (int c = 0; c < 3; ++c) {
    // Averages (1-fy)·p00+fy·p01 with (1-fx)·p00+fx·p10; for fx 0.5 and fy 0 the value is 0.75·p00
    // + 0.25·p10, and only the first three bytes are blended.
    const double value = ((1 - fy + 1 - fx) * p00[c] + fy * p01[c] + fx * p10[c]) * 0.5;
    out[c] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
  }
  out[3] = 0;
}

// Box boundaries of a shrink along one axis: for each output index the last
// source index it covers, or -1 when the output index covers nothing.
std::vector<int> BoxEnds(int sourceSide, int outSide, double step) {
  std::vector<int> ends(static_cast<std::size_t>(outSide), -1);
  // Boundaries fall at 0.5, 1.5, 2.5 ... steps: 10 source pixels to 5 (step 2) give boundaries 1,
  // 3, 5, 7, 9 and ends 2, 4, 6, 8, 9, so the first box takes three pixels and the last one.
  double boundary = -0.5 * step;
  int previous = -1;
  for (int i = 0; i < outSide; ++i) {
    boundary += step;
    const double truncated = std::min(boundary, static_cast<double>(sourceSide));
    // Clamped to the last source index, so near the end several outputs can reach the same end;
    // only the first of them keeps it.
    const int end = std::min(sourceSide - 1, static_cast<int>(truncated) + 1);
    if (end > previous) {
      ends[static_cast<std::size_t>(i)] = end;
      previous = end;
    }
  }
  return ends;
}

}  // namespace

void ImageProcess::GetOutputSize(int width, int height, int& outWidth, int& outHeight) const {
  outWidth = width;
  outHeight = height;
}

int ImageProcess::Process(const uint8_t* source, int width, int height, uint8_t* destination, int, int) const {
  std::memcpy(destination, source, ByteCount(width, height));
  return 1;
}

ZoomProcess::ZoomProcess(double factor) : factor_(factor) { enlarging_ = factor > 1 ? 1 : 0; }

void ZoomProcess::GetOutputSize(int width, int height, int& outWidth, int& outHeight) const {
  outWidth = ScaledSide(width, factor_);
  outHeight = ScaledSide(height, factor_);
}

int ZoomProcess::Process(const uint8_t* source, int width, int height, uint8_t* destination, int outWidth,
                         int outHeight) const {
  const double x = factor_;
  // Zero, negative or NaN factors fail with 0; a factor of exactly 1 copies through the base
  // class.
  if (!(x > 0)) return 0;
  if (x == 1) return ImageProcess::Process(source, width, height, destination, outWidth, outHeight);
  const double step = 1 / x;
  if (x > 1) {
    double py = 0;
    // Positions advance by adding 1/factor, so factor 2 samples the source at 0, 0.5, 1, 1.5 ...;
    // destination rows lie outWidth pixels apart, not the width of the caller's buffer.
    for (int j = 0; j < outHeight; ++j, py += step) {
      double px = 0;
      uint8_t* row = destination + static_cast<std::size_t>(j) * outWidth * 4;
      for (int i = 0; i < outWidth; ++i, px += step) Sample(source, width, height, px, py, row + i * 4);
    }
    return 1;
  }
  // Shrinking averages boxes: each output pixel takes the mean of the source pixels from one past
  // the previous box end up to its own end.
  const std::vector<int> columnEnds = BoxEnds(width, outWidth, step);
  const std::vector<int> rowEnds = BoxEnds(height, outHeight, step);
  int rowStart = 0;
  for (int j = 0; j < outHeight; ++j) {
    const int rowEnd = rowEnds[static_cast<std::size_t>(j)];
    // Outputs marked -1 are skipped and keep whatever the destination held; the next box starts
    // after the last one written.
    if (rowEnd < 0) continue;
    int columnStart = 0;
    for (int i = 0; i < outWidth; ++i) {
      const int columnEnd = columnEnds[static_cast<std::size_t>(i)];
      if (columnEnd < 0) continue;
      uint64_t sum[3] = {0, 0, 0};
      for (int y = rowStart; y <= rowEnd; ++y) {
        const uint8_t* p = source + (static_cast<std::size_t>(y) * width + columnStart) * 4;
        for (int xs = columnStart; xs <= columnEnd; ++xs, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      // A box of 3 rows by 2 columns divides each channel sum by 6; integer division rounds down
      // and the fourth byte is not written.
      const uint64_t count = static_cast<uint64_t>(rowEnd - rowStart + 1) * (columnEnd - columnStart + 1);
      uint8_t* out = destination + (static_cast<std::size_t>(j) * outWidth + i) * 4;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(sum[c] / count);
      columnStart = columnEnd + 1;
    }
    rowStart = rowEnd + 1;
  }
  return 1;
}

// On failure the bitmap keeps its previous size and pixels; pixels must hold exactly
// width*height*4 bytes.
bool ImageBitmap::Assign(int width, int height, std::vector<uint8_t> pixels) {
  if (!SizeInRange(width, height) || pixels.size() != ByteCount(width, height)) return false;
  width_ = width;
  height_ = height;
  pixels_ = std::move(pixels);
  return true;
}

// grey must hold width*height bytes, one per pixel; each fills the first three bytes and the
// fourth stays 0 from the zeroed vector.
bool ImageBitmap::AssignGrey(const uint8_t* grey, int width, int height) {
  if (grey == nullptr || !SizeInRange(width, height)) return false;
  std::vector<uint8_t> pixels(ByteCount(width, height));
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = grey[i];
  }
  return Assign(width, height, std::move(pixels));
}

bool ImageBitmap::CopyFrom(const ImageBitmap& other) {
  if (!other.HasImage()) return false;
  return Assign(other.width_, other.height_, other.pixels_);
}

std::vector<uint8_t> ImageBitmap::GetPixels32() const { return pixels_; }

// Returns 1 on success or with no processes, 0 without an image, for a null process, a size
// leaving the range, a failing process or a failed Assign; in every 0 case the bitmap is
// unchanged, since Assign runs only at the end.
int ImageBitmap::ApplyProcesses(std::span<const ImageProcess* const> processes) {
  if (!HasImage()) return 0;
  if (processes.empty()) return 1;
  // The largest size along the chain sizes the one destination buffer.
  int maxWidth = width_, maxHeight = height_;
  int w = width_, h = height_;
  for (const ImageProcess* process : processes) {
    if (process == nullptr) return 0;
    process->GetOutputSize(w, h, w, h);
    if (!SizeInRange(w, h)) return 0;
    maxWidth = std::max(maxWidth, w);
    maxHeight = std::max(maxHeight, h);
  }
  std::vector<uint8_t> source = GetPixels32();
  std::vector<uint8_t> destination(ByteCount(maxWidth, maxHeight), 0);
  // Background fill lets pixels a process leaves unwritten, such as skipped boxes, show the
  // background.
  FillPixels(destination.data(), maxWidth, maxHeight, background_);
  w = width_;
  h = height_;
  for (std::size_t k = 0; k < processes.size(); ++k) {
    if (k > 0) {
      // The previous output sits packed at the start of the larger buffer, so only its w*h*4 bytes
      // become the next source.
      source.assign(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(ByteCount(w, h)));
      FillPixels(destination.data(), maxWidth, maxHeight, background_);
    }
    int outWidth = 0, outHeight = 0;
    processes[k]->GetOutputSize(w, h, outWidth, outHeight);
    if (processes[k]->Process(source.data(), w, h, destination.data(), outWidth, outHeight) == 0) return 0;
    w = outWidth;
    h = outHeight;
  }
  destination.resize(ByteCount(w, h));
  return Assign(w, h, std::move(destination)) ? 1 : 0;
}

int FillBitmapInfo32(const ImageBitmap& bitmap, BitmapInfoHeader32& header) {
  if (!bitmap.HasImage()) return 0;
  header = BitmapInfoHeader32{};
  // 40 is the size of the info header, and a negative height marks rows stored top to bottom; the
  // row count is returned.
  header.size = 40;
  header.width = bitmap.Width();
  header.height = -bitmap.Height();
  header.planes = 1;
  header.bitCount = 32;
  header.compression = 0;
  header.sizeImage = static_cast<uint32_t>(ByteCount(bitmap.Width(), bitmap.Height()));
  return bitmap.Height();
}

int FillPixels(uint8_t* pixels, int width, int height, Colour colour) {
  if (pixels == nullptr || width < 0 || height < 0) return 0;
  const std::size_t total = ByteCount(width, height);
  if (total == 0) return 1;
  // The white shortcuts set all four bytes to 0xFF, so their fourth byte differs from the 0 other
  // colours get.
  if (colour == 0xFFFFFFFFu || colour == kWhite) {
    std::memset(pixels, 0xFF, total);
    return 1;
  }
  if (colour == 0) {
    std::memset(pixels, 0, total);
    return 1;
  }
  pixels[0] = static_cast<uint8_t>(colour >> 16);
  pixels[1] = static_cast<uint8_t>(colour >> 8);
  pixels[2] = static_cast<uint8_t>(colour);
  pixels[3] = 0;
  // The first row by doubling copies, then the rows the same way.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // Each copy doubles the filled part without overlapping it: a row of 5 pixels (20 bytes) fills
  // 4, 8, 16, then 20 bytes.
  for (std::size_t filled = 4; filled < rowBytes;) {
    const std::size_t n = std::min(filled, rowBytes - filled);
    std::memcpy(pixels + filled, pixels, n);
    filled += n;
  }
  for (std::size_t filled = rowBytes; filled < total;) {
    const std::size_t n = std::min(filled, total - filled);
    std::memcpy(pixels + filled, pixels, n);
    filled += n;
  }
  return 1;
}

// A width of 995 gives a scan factor of (1+1)*0.1 = 0.2 and 100 gives 1.095; the dialog factor is
// 0.2 at 550; non-positive widths give 0.
double ScanPreviewFactor(int width) { return width > 0 ? (995.0 / width + 1) * 0.1 : 0.0; }
double DialogPreviewFactor(int width) { return width > 0 ? (550.0 / width + 1) * 0.1 : 0.0; }

}  // namespace clientparts
