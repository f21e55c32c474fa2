// Prints for the capture tests: the FVC2002 DB3 prints (300 x 300) cut to the
// swipe sensor's 256 x 300, and images with no print at all.
#pragma once

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace palvex::testing {

struct GreyImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Impression `impression` (1-8) of finger `finger` (101-110) of DB3_B.
inline GreyImage LoadPrint(int finger, int impression) {
  const std::string path = std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/" + std::to_string(finger) + "_" +
                           std::to_string(impression) + ".tif";
  cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
  GreyImage g;
  if (img.empty()) return g;
  g.width = img.cols;
  g.height = img.rows;
  g.pixels.assign(img.data, img.data + img.total());
  return g;
}

// The print's middle 256 columns over its first 300 rows, as the swipe sensor's finger.
inline std::vector<uint8_t> SensorFinger(const GreyImage& print) {
  std::vector<uint8_t> out(256 * 300, 255);
  if (print.width < 256 || print.height < 300) return out;
  const int left = (print.width - 256) / 2;
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 256; ++c) out[r * 256 + c] = print.pixels[r * print.width + left + c];
  return out;
}

// A finger with no ridges: an even grey smudge with a little texture.
inline std::vector<uint8_t> Smudge() {
  std::vector<uint8_t> out(256 * 300);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(120 + (i * 7919 % 13));
  return out;
}

}  // namespace palvex::testing
