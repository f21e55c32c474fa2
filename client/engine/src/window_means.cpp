#include "window_means.h"

#include <algorithm>

namespace clientengine {
namespace {

// sum / count rounded down, as sum x (1 / rows) x (1 / columns): the product is
// within 1e-12 of the quotient, and a quotient that is not whole lies at least
// 1 / count (count below 2^17) under the next integer, so a nudge of 1e-9 makes
// the truncation exact.
constexpr double kNudge = 1e-9;

}  // namespace

WindowMeanRows::WindowMeanRows(const Image& src, int radius)
    : src_(src), radius_(radius), columns_(src.width, 0), inverseWidths_(src.width), out_(src.width) {
  for (int x = 0; x < src.width; ++x)
    inverseWidths_[x] = 1.0 / (std::min(src.width - 1, x + radius) - std::max(0, x - radius) + 1);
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
  const double inverseRows = 1.0 / rows;
  const int32_t* col = columns_.data();
  const double* inverseWidth = inverseWidths_.data();
  uint8_t* out = out_.data();
  auto edge = [&](int x) {
    if (x + r < w) sum += col[x + r];
    if (x - r - 1 >= 0) sum -= col[x - r - 1];
    out[x] = uint8_t(double(sum) * inverseRows * inverseWidth[x] + kNudge);
  };
  // Near the left and right edges the window is cut; in between it slides whole.
  const int inner = std::min(w, r + 1), outer = std::max(inner, w - r);
  for (int x = 0; x < inner; ++x) edge(x);
  for (int x = inner; x < outer; ++x) {
    sum += col[x + r] - col[x - r - 1];
    out[x] = uint8_t(double(sum) * inverseRows * inverseWidth[x] + kNudge);
  }
  for (int x = outer; x < w; ++x) edge(x);
  return out;
}

}  // namespace clientengine
