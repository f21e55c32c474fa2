// Sums of a plane over squares, clipped to the image, from its integral image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace hollis {

class BoxSums {
 public:
  template <typename T>
  void Build(const T* plane, int width, int height) {
    w_ = width;
    h_ = height;
    sums_.assign(size_t(width + 1) * (height + 1), 0);
    for (int y = 0; y < height; ++y) {
      int32_t row = 0;
      const int32_t* above = &sums_[size_t(y) * (w_ + 1)];
      int32_t* out = &sums_[size_t(y + 1) * (w_ + 1)];
      for (int x = 0; x < width; ++x) {
        row += plane[size_t(y) * width + x];
        out[x + 1] = above[x + 1] + row;
      }
    }
  }
  // Sum over the square of `radius` around (y, x); `count` gets its pixel count.
  int32_t Sum(int y, int x, int radius, int* count = nullptr) const {
    const int y0 = std::max(0, y - radius), y1 = std::min(h_ - 1, y + radius);
    const int x0 = std::max(0, x - radius), x1 = std::min(w_ - 1, x + radius);
    if (count) *count = (y1 - y0 + 1) * (x1 - x0 + 1);
    const int stride = w_ + 1;
    return sums_[(y1 + 1) * stride + x1 + 1] - sums_[y0 * stride + x1 + 1] - sums_[(y1 + 1) * stride + x0] +
           sums_[y0 * stride + x0];
  }

 private:
  int w_ = 0, h_ = 0;
  std::vector<int32_t> sums_;
};

}  // namespace hollis
