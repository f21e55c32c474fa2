#include "legacy/smoothing.h"

#include <algorithm>
#include <cstring>

#include "legacy/parameters.h"

namespace ridge::legacy {
namespace {

// First pass over one block: the code of its direction, or uniform (the copy's
// block is then filled with the common grey value).
uint8_t BlockCode(const uint8_t* image, uint8_t* copy, int x0, int y0) {
  int histogram[256] = {};
  int64_t s[kSmoothDirections] = {};
  for (int y = y0; y < y0 + kSmoothBlock; ++y)
    for (int x = x0; x < x0 + kSmoothBlock; ++x) {
      const int p = image[y * kStride + x];
      if (++histogram[p] == kUniformCount) {
        for (int yy = y0; yy < y0 + kSmoothBlock; ++yy) std::memset(copy + yy * kStride + x0, p, kSmoothBlock);
        return kCodeUniform;
      }
      for (int k = 0; k < kSmoothDirections; ++k) {
        const int d = p - image[(y + kSmoothDy[k]) * kStride + x + kSmoothDx[k]];
        s[k] += d * d;
      }
    }
  const auto [low, high] = std::minmax_element(s, s + kSmoothDirections);
  if (*high - *low < kFlatSpread) return kCodeFlat;
  return static_cast<uint8_t>(low - s);  // the lowest k on ties
}

}  // namespace

BlockCodes SmoothAlongRidges(uint8_t* image) {
  std::vector<uint8_t> copy(image, image + kImagePixels);
  BlockCodes codes;
  for (int x0 = kSmoothLeft; x0 < kWidth - kSmoothFarMargin; x0 += kSmoothBlock) ++codes.columns;
  for (int y0 = kSmoothTop; y0 < kHeight - kSmoothFarMargin; y0 += kSmoothBlock) ++codes.rows;
  codes.code.assign(codes.columns * codes.rows, kCodeFlat);
  auto origin = [](int bx, int by) { return std::pair{kSmoothLeft + bx * kSmoothBlock, kSmoothTop + by * kSmoothBlock}; };

  for (int by = 0; by < codes.rows; ++by)
    for (int bx = 0; bx < codes.columns; ++bx) {
      const auto [x0, y0] = origin(bx, by);
      codes.code[by * codes.columns + bx] = BlockCode(image, copy.data(), x0, y0);
    }
  // Second pass: the mean of the four neighbours at half and full step along
  // the block's direction, read from the unsmoothed image.
  for (int by = 0; by < codes.rows; ++by)
    for (int bx = 0; bx < codes.columns; ++bx) {
      uint8_t& code = codes.code[by * codes.columns + bx];
      if (code == kCodeUniform) code = kCodeFlat;
      if (code >= kCodeFlat) continue;
      const int full = kSmoothDy[code] * kStride + kSmoothDx[code];
      const int half = (kSmoothDy[code] / 2) * kStride + kSmoothDx[code] / 2;
      const auto [x0, y0] = origin(bx, by);
      for (int y = y0; y < y0 + kSmoothBlock; ++y)
        for (int x = x0; x < x0 + kSmoothBlock; ++x) {
          const uint8_t* p = image + y * kStride + x;
          copy[y * kStride + x] = static_cast<uint8_t>((p[-half] + p[-full] + p[half] + p[full]) >> 2);
        }
    }
  std::memcpy(image, copy.data(), kImagePixels);
  // Then the five-point mean along the direction, read from the smoothed copy.
  for (int y = kSmoothTop; y <= kHeight - 7; ++y)
    for (int x = kSmoothLeft; x <= kWidth - 3; ++x) {
      const int bx = (x - kSmoothLeft) / kSmoothBlock, by = (y - kSmoothTop) / kSmoothBlock;
      if (bx >= codes.columns || by >= codes.rows) continue;
      const uint8_t code = codes.code[by * codes.columns + bx];
      if (code >= kCodeFlat) continue;
      const int full = kSmoothDy[code] * kStride + kSmoothDx[code];
      const int half = (kSmoothDy[code] / 2) * kStride + kSmoothDx[code] / 2;
      const uint8_t* c = copy.data() + y * kStride + x;
      image[y * kStride + x] = static_cast<uint8_t>((c[0] + c[full] + c[-full] + c[half] + c[-half]) / 5);
    }
  return codes;
}

}  // namespace ridge::legacy
