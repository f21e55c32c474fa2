// The FVC 2002 sample prints fitted to the 256 x 300 sensor image.
#pragma once

#include <string>
#include <vector>

#include "fptools/image.h"
#include "sensorimage.h"

namespace ridge::testing {

// The finger number is what tests compare to pair impressions; the DB3 offset makes finger 101 of
// DB1_B and of DB3_B compare unequal.
struct Print {
  std::string name;  // "DB1_B/101_1"
  int finger = 0;    // 101..110, DB3 fingers + 1000
  SensorImage image;
};

inline std::string FvcFolder() { return std::string(FP_SHARED_DATA) + "/fvc2002"; }

// Returns false, leaving out's pixels unchanged, when the file cannot be loaded or when the fitted
// image's pixel count differs from the byte size of out.pixels; the copy happens only after both
// checks pass.
inline bool LoadSensorImage(const std::string& path, SensorImage& out) {
  std::string error;
  fptools::GreyImage grey = fptools::LoadImage(path, 500, &error);
  if (grey.Empty()) return false;
  grey = fptools::FitToSize(grey, SENSOR_IMAGE_WIDTH, SENSOR_IMAGE_HEIGHT);
  if (grey.pixels.size() != sizeof out.pixels) return false;
  std::copy(grey.pixels.begin(), grey.pixels.end(), out.pixels);
  return true;
}

// Impressions 1..impressions of fingers 101..110 of both sets.
inline std::vector<Print> LoadPrints(int impressions) {
  std::vector<Print> prints;
  for (const char* set : {"DB1_B", "DB3_B"})
    for (int finger = 101; finger <= 110; ++finger)
      for (int i = 1; i <= impressions; ++i) {
        Print p;
        p.name = std::string(set) + "/" + std::to_string(finger) + "_" + std::to_string(i);
        // set[2] is the digit of the set name, so "DB3_B" takes the offset and "DB1_B" does not.
        p.finger = finger + (set[2] == '3' ? 1000 : 0);
        // Files that fail to load are skipped without a trace, so the result can hold fewer than
        // 20 * impressions prints.
        if (LoadSensorImage(FvcFolder() + "/" + p.name + ".tif", p.image)) prints.push_back(p);
      }
  return prints;
}

}  // namespace ridge::testing
