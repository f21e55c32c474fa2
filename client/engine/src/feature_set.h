// The engine's feature set: what extraction fills, the matcher and the merge
// work on, and the template packer and unpacker convert.
#pragma once

#include <cstdint>

namespace clientengine {

constexpr int kMaxMinutiae = 1024;
constexpr int kMaxPackedMinutiae = 1023;
constexpr int kMaxSingular = 64;
constexpr int kMaxPackedSingular = 63;
constexpr int kGrid = 128;
constexpr uint8_t kNone = 255;

enum MinutiaKind : int32_t { kKindNone = 0, kEnding = 1, kBifurcation = 2 };

struct Minutia {
  int32_t x = 0;
  int32_t y = 0;
  int32_t kind = 0;
  uint8_t direction = kNone;  // steps of 1.5 degrees, 0..239
  uint8_t deviation = kNone;  // orientation deviation around the minutia
  uint8_t ridge = kNone;      // ridge-map byte
  uint8_t spare = 0;
};

struct FeatureSet {
  uint8_t header = 0;
  int32_t minutiaCount = 0;
  Minutia minutiae[kMaxMinutiae];
  int32_t singularCount = 0;
  Minutia singular[kMaxSingular];
  int32_t gridWidth = 0;
  int32_t gridHeight = 0;
  uint8_t grid[kGrid * kGrid];

  void Clear() {
    header = 0;
    minutiaCount = 0;
    singularCount = 0;
    gridWidth = 0;
    gridHeight = 0;
  }
};

// Engine packer: returns the length written, or ENGINE_E_NULLARGUMENT /
// ENGINE_E_OUTOFRANGE (counts or grid beyond the format, or more than `capacity` bytes).
int PackTemplate(const FeatureSet& set, uint8_t* out, int capacity);
// Engine unpacker: returns the bytes consumed, or ENGINE_E_NULLARGUMENT /
// ENGINE_E_BADTEMPLATE. Never reads beyond `length` bytes.
int UnpackTemplate(const uint8_t* data, int length, FeatureSet& out);

}  // namespace clientengine
