// Shared pieces of the tests: a fixture that starts every test from the
// library's load state, and sample prints fitted to the 256 x 360 window.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fptools/image.h"
#include "params.h"

namespace capan {

inline constexpr int kWidth = 256;
inline constexpr int kHeight = 360;

// An image with its row table.
struct Image {
  int cols, rows;
  std::vector<uint8_t> px;
  std::vector<uint8_t*> table;
  Image(int c, int r, uint8_t fill) : cols(c), rows(r), px(static_cast<size_t>(c) * r, fill), table(r) {
    for (int y = 0; y < r; ++y) table[y] = &px[static_cast<size_t>(y) * c];
  }
  Image(const Image&) = delete;  // the row table points into this image's pixels
  Image(Image&&) = default;
  uint8_t& at(int x, int y) { return table[y][x]; }
  uint8_t** rowsPtr() { return table.data(); }
  void Fill(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) table[y][x] = 255;
  }
};

// Every test starts with nothing set, as after loading the library.
class FreshParams : public ::testing::Test {
 protected:
  void SetUp() override { algResetState(); }
  void TearDown() override { algResetState(); }
};

inline std::vector<uint8_t> SamplePrint(const std::string& name) {
  std::string error;
  fptools::GreyImage img = fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/" + name, 500, &error);
  if (img.Empty()) return {};
  return fptools::FitToSize(img, kWidth, kHeight).pixels;
}

}  // namespace capan
