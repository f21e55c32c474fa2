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
