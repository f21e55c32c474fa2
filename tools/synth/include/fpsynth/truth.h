// The known truth of a synthetic print, as a small JSON file beside the image:
// minutiae (x, y in pixels, angle in radians as fptools::Minutia, kind "ending",
// "bifurcation" or "other"), cores, deltas, the contact mask as runs of pixels per
// row ([first, last, first, last, ...]), and how the print was made.
#pragma once

#include <string>
#include <vector>

#include "fpsynth/synth.h"

namespace fpsynth {

struct Truth {
  int width = 0;
  int height = 0;
  int dpi = 500;
  double period = 0;
  std::vector<Minutia> minutiae;
  std::vector<Point> cores;
  std::vector<Point> deltas;
  std::vector<uint8_t> mask;  // row by row, 1 where the finger touched
};

Truth TruthOf(const Finger& finger, const Impression& impression);

std::string TruthToJson(const Finger& finger, const Impression& impression);
bool WriteTruth(const std::string& path, const Finger& finger, const Impression& impression, std::string& error);
// Reads a truth file; false with `error` when it is missing or malformed.
bool ReadTruth(const std::string& path, Truth& truth, std::string& error);

}  // namespace fpsynth
