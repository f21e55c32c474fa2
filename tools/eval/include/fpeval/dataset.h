// The prints an evaluation runs over: a folder of image files named
// finger_impression.ext (the naming of the FVC sets), each optionally with its
// known truth in finger_impression.json and its ISO/IEC 19794-2 minutiae record
// in finger_impression.iso beside it (a record may also stand alone), or a
// synthetic set made on the spot.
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
  std::string path;            // image file to read when `image` is empty; empty: record only
  std::string recordPath;      // ISO record of the same name, when there is one
  fptools::GreyImage image;
  bool HasImage() const { return !path.empty() || !image.Empty(); }
  std::optional<fpsynth::Truth> truth;
};

struct PrintSet {
  std::string description;
  std::vector<Print> prints;            // by finger, then impression
  std::vector<std::string> problems;    // one line each: what was skipped and why
};

// Lists a folder. An image (by its extension) and an .iso record of one name
// make one print. Files whose names are not finger_impression.ext, files that are
// neither, a second image or record of a name and unreadable truth files are
// reported in `problems`; the rest are kept.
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
// The whole set in memory, with its truth; `made` is told after each print
// how many of how many are made.
PrintSet SyntheticSet(const SyntheticOptions& options,
                      const std::function<void(size_t made, size_t total)>& made = {});

}  // namespace fpeval
