#include "window_means.h"

#include <algorithm>

namespace clientengine {
namespace {

// sum / count by a multiplication: exact for sums of at most 255 x count and counts below 2^17.
constexpr int kShift = 42;
uint64_t Reciprocal(int count) { return ((uint64_t(1) << kShift) + count - 1) / count; }

}  // namespace

WindowMeanRows::WindowMeanRows(const Image& src, int radius)
    : src_(src), radius_(radius), columns_(src.width, 0), out_(src.width) {
  for (int y = 0; y < radius && y < src.height; ++y) AddRow(y, 1);
}

void WindowMeanRows::AddRow(int y, int sign) {
  const uint8_t* row = src_.row(y);
  for (int x = 0; x < src_.width; ++x) columns_[x] += sign * row[x];
}

const uint8_t* WindowMeanRows::Row(int y) {
  const int w = src_.width, h = src_.height, r = radius_;
  if (y + r < h) AddRow(y + r, 1);
  if (y - r - 1 >= 0) AddRow(y - r - 1, -1);
  const int rows = std::min(h - 1, y + r) - std::max(0, y - r) + 1;
  int32_t sum = 0;
  for (int x = 0; x < r && x < w; ++x) sum += columns_[x];
  int lastCount = 0;
  uint64_t reciprocal = 0;
  for (int x = 0; x < w; ++x) {
    if (x + r < w) sum += columns_[x + r];
    if (x - r - 1 >= 0) sum -= columns_[x - r - 1];
    const int count = rows * (std::min(w - 1, x + r) - std::max(0, x - r) + 1);
    if (count != lastCount) lastCount = count, reciprocal = Reciprocal(count);
    out_[x] = uint8_t((uint64_t(sum) * reciprocal) >> kShift);
  }
  return out_.data();
}

}  // namespace clientengine
