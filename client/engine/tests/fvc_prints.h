// FVC2002 sample prints at their native sizes for the engine's tests.
#pragma once

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace clientengine::testing {

struct FvcPrint {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Impressions 1..impressions of fingers first..last of DB1_B, then of DB3_B;
// empty when any is missing.
inline std::vector<FvcPrint> LoadFvcPrints(int first, int last, int impressions) {
  std::vector<FvcPrint> prints;
  for (const char* db : {"DB1_B", "DB3_B"})
    for (int finger = first; finger <= last; ++finger)
      for (int impression = 1; impression <= impressions; ++impression) {
        const std::string path = std::string(FP_SHARED_DATA) + "/fvc2002/" + db + "/" + std::to_string(finger) +
                                 "_" + std::to_string(impression) + ".tif";
        cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
        if (img.empty()) return {};
        prints.push_back({img.cols, img.rows, std::vector<uint8_t>(img.data, img.data + img.total())});
      }
  return prints;
}

}  // namespace clientengine::testing
