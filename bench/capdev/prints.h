// The sample prints of the shared data folder, fitted to the capacitive sensor's
// 256 x 360 window, and their templates.
#pragma once

#include <string>
#include <vector>

#include "capdev/analysis.h"
#include "fptools/image.h"

namespace capbench {

inline constexpr int kWidth = 256;
inline constexpr int kHeight = 360;

struct Print {
  int finger;
  int impression;
  std::vector<unsigned char> pixels;
  std::vector<unsigned char> tmpl;
  int count = 0;
};

// 10 fingers x 8 impressions of one FVC 2002 set ("DB1_B" or "DB3_B").
inline std::vector<Print> LoadPrints(const std::string& set) {
  std::vector<Print> prints;
  for (int f = 101; f <= 110; ++f)
    for (int i = 1; i <= 8; ++i) {
      const std::string path =
          std::string(FP_SHARED_DATA) + "/fvc2002/" + set + "/" + std::to_string(f) + "_" + std::to_string(i) + ".tif";
      std::string error;
      const fptools::GreyImage img = fptools::LoadImage(path, 500, &error);
      if (img.Empty()) continue;
      prints.push_back({f, i, fptools::FitToSize(img, kWidth, kHeight).pixels, {}, 0});
    }
  return prints;
}

// Extracts a packed template as the device interface does; false on failure.
inline bool Extract(Print& p) {
  std::vector<unsigned char> work = p.pixels;
  p.tmpl.assign(CAPAN_MAX_TEMPLATE_BYTES, 0);
  if (minuExtract(work.data(), kHeight, kWidth, p.tmpl.data(), &p.count, nullptr, 0, CAPAN_FORMAT_PACKED, 70) < 0)
    return false;
  p.tmpl.resize(static_cast<size_t>(minuTemplateSize(p.tmpl.data(), p.count)));
  return true;
}

}  // namespace capbench
