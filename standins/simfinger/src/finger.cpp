/*
 * Supplies grey finger images to the simulated scanners. DefaultFinger tries an image file under
 * the settings root, then, when FP_SHARED_DATA is defined, one sample impression picked by `turn`,
 * and finally a print drawn in code; the first non-empty image wins. Fit then crops or pads any of
 * them, about its middle, to the size a scanner delivers.
 */
#include "simfinger.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>

#include "plat/paths.h"

namespace simfinger {
namespace {

constexpr int kMaxSide = 1024;

Finger ReadImage(const std::filesystem::path& path) {
  Finger f;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return f;
  cv::Mat img = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  // Any failure gives an empty Finger, which the caller reads as "try the next source". Requiring
  // continuous data lets the pixels be copied in one row-major run.
  if (img.empty() || !img.isContinuous() || img.cols > kMaxSide || img.rows > kMaxSide) return f;
  f.width = img.cols;
  f.height = img.rows;
  f.pixels.assign(img.data, img.data + img.total());
  return f;
}

// Rings around a core, bent by a slow wave so that ridges end and split.
Finger BuiltInFinger() {
  Finger f{260, 300, std::vector<uint8_t>(260 * 300, 255)};
  const double cx = 130, cy = 140, period = 9.0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const double dx = (x - cx) / 110.0, dy = (y - cy) / 135.0;
      // Pixels outside the ellipse, 110 wide and 135 tall about the core, stay white.
      if (dx * dx + dy * dy > 1.0) continue;
      const double r = std::hypot(x - cx, (y - cy) * 0.8) + 6.0 * std::sin(x / 23.0) * std::cos(y / 31.0);
      const double v = 150 + 90 * std::cos(2.0 * M_PI * r / period);
      f.pixels[static_cast<size_t>(y) * f.width + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  return f;
}

}  // namespace

Finger DefaultFinger(const std::string& file, int turn) {
  Finger f = ReadImage(plat::paths::SettingsRoot() / "standins" / file);
  if (!f.pixels.empty()) return f;
#ifdef FP_SHARED_DATA
  // Turns 0, 1, 2 and 3 pick impressions 1, 2, 3 and 1 again.
  f = ReadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/101_" + std::to_string(turn % 3 + 1) + ".tif");
  if (!f.pixels.empty()) return f;
#endif
  return BuiltInFinger();
}

Finger Fit(const Finger& finger, int width, int height) {
  Finger out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 255)};
  // Example: fitting a 388-wide source to 260 gives left = 64, dropping 64 columns on each side. A
  // 200-wide source gives left = -30, leaving 30 white columns on each side.
  const int left = (finger.width - width) / 2, top = (finger.height - height) / 2;
  for (int y = 0; y < height; ++y) {
    const int sy = y + top;
    if (sy < 0 || sy >= finger.height) continue;
    for (int x = 0; x < width; ++x) {
      const int sx = x + left;
      if (sx >= 0 && sx < finger.width)
        out.pixels[static_cast<size_t>(y) * width + x] = finger.pixels[static_cast<size_t>(sy) * finger.width + sx];
    }
  }
  return out;
}

}  // namespace simfinger
