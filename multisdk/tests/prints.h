// Sample prints of the shared data as image records of the SDK.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "bio_image.h"
#include "fptools/image.h"

namespace hollis {

struct PrintImage {
  std::vector<uint8_t> pixels;
  BioImage record;
};

// An FVC2002 print ("DB1_B", "101_1"), cut to at most 512 x 512, as an image record of `typeCode`.
inline PrintImage LoadPrint(const std::string& set, const std::string& name, int typeCode = 1000) {
  std::string error;
  fptools::GreyImage image =
      fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/" + set + "/" + name + ".tif", 500, &error);
  if (image.width > 512 || image.height > 512) image = fptools::FitToSize(image, 512, 512);
  PrintImage p;
  p.pixels = image.pixels;
  p.record.width = p.record.requestedWidth = uint16_t(image.width);
  p.record.height = p.record.requestedHeight = uint16_t(image.height);
  p.record.dpi = p.record.requestedDpi = 500;
  p.record.typeCode = typeCode;
  p.record.pixels = p.pixels.data();
  return p;
}

}  // namespace hollis
