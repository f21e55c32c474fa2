// The prints an evaluation runs over: a folder of image files named
// finger_impression.ext (the naming of the FVC sets), each optionally with its
// known truth in finger_impression.json beside it, or a synthetic set made on the spot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fpsynth/synth.h"
#include "fpsynth/truth.h"
#include "fptools/image.h"

namespace fpeval {

struct Print {
  std::string name;    // finger_impression
  std::string finger;  // digits
  int impression = 0;
  std::string path;            // image file to read when `image` is empty
  fptools::GreyImage image;
  std::optional<fpsynth::Truth> truth;
};

struct PrintSet {
  std::string description;
  std::vector<Print> prints;            // by finger, then impression
  std::vector<std::string> problems;    // one line each: what was skipped and why
};

// Lists a folder. Files whose names are not finger_impression.ext, duplicates and
// unreadable truth files are reported in `problems`; the rest are kept.
PrintSet FolderSet(const std::string& folder);

struct SyntheticOptions {
  int fingers = 10;
  int impressions = 8;
  uint64_t seed = 1;
  fpsynth::FingerOptions print;
  fpsynth::Variation variation;
};
// Makes every print of a synthetic set in order; fingers and impressions count from 1.
// `visit` returns false to stop.
void ForEachSyntheticPrint(
    const SyntheticOptions& options,
    const std::function<bool(const fpsynth::Finger&, fpsynth::Impression&, int finger, int impression)>& visit);
// The whole set in memory, with its truth.
PrintSet SyntheticSet(const SyntheticOptions& options);

}  // namespace fpeval
