// EngineTemplate: the packed byte form of the engine's features, as the client
// stores it, sends it to the identification server and hands it to the browser
// control. All multi-byte values are little-endian.
//
//   0  flags: bit 0 deviation byte per minutia, bit 1 singular points,
//      bit 2 orientation block, bit 3 ridge-map block; bits 5-7 must be zero
//   1  header value (ridge density)
//   2  origin, 24 bits: (x + 2048) mod 4096 << 12 | (y + 2048) mod 4096
//   5  minutia count n (16 bits, below 1024)
//   7  n entries: a 32-bit minutia word (x - origin x << 21 | y - origin y << 10 |
//      kind << 8 | direction), then the deviation byte when flag bit 0 is set
//   then, by flag: singular points (count byte, words), orientation block
//   (width - 1, height - 1, coded rows), ridge-map block (n bytes).
#pragma once

#include <cstdint>

namespace clientengine {

constexpr int kMaxViewMinutiae = 1024;
constexpr int kMaxViewSingular = 64;
constexpr int kGridSide = 128;
constexpr uint8_t kNoOrientation = 255;

// The client's view of a template: what the dialogs read.
struct EngineFeatures {
  uint8_t header = 0;
  int32_t minutiaCount = 0;
  int32_t x[kMaxViewMinutiae];
  int32_t y[kMaxViewMinutiae];
  uint8_t direction[kMaxViewMinutiae];
  uint8_t deviation[kMaxViewMinutiae];
  int32_t singularCount = 0;
  int32_t singularX[kMaxViewSingular];
  int32_t singularY[kMaxViewSingular];
  uint8_t singularKind[kMaxViewSingular];
  uint8_t singularDirection[kMaxViewSingular];
  int32_t gridWidth = 0;
  int32_t gridHeight = 0;
  // Rows of kGridSide cells: an orientation 0..119, 127 (an orientation out of
  // range) or kNoOrientation.
  uint8_t grid[kGridSide * kGridSide];
};

// Decodes `length` bytes of a template into the view. Returns the bytes consumed,
// or ENGINE_E_NULLARGUMENT / ENGINE_E_BADTEMPLATE (input that ends before its
// counts and blocks do, counts beyond the view's arrays, an orientation block
// beyond 128 x 128).
int UnpackFeatureView(const uint8_t* data, int length, EngineFeatures& out);
// Packs the view (minutia kind 0, no ridge-map block), coding each orientation
// row by the shortest coding. Returns the length, or ENGINE_E_OUTOFRANGE when a
// count is beyond the format or the result would exceed `capacity`.
int PackFeatureView(const EngineFeatures& view, uint8_t* out, int capacity);

// Holder of one template and its decoded view, held by value in the dialogs.
class CStoredTemplate {
 public:
  CStoredTemplate();
  // Copies `length` bytes (at most ENGINE_TEMPLATE_CAPACITY) and decodes them.
  // Returns the bytes consumed or a negative code; on failure the holder reads
  // as an empty template.
  int Load(const unsigned char* data, unsigned length);
  int GetMinutiaCount() const { return features_.minutiaCount; }
  const EngineFeatures& Features() const { return features_; }
  const unsigned char* Data() const { return raw_; }
  int Length() const { return length_; }

 private:
  void Reset();
  unsigned char raw_[10000];
  int32_t length_ = 0;
  EngineFeatures features_;
};

}  // namespace clientengine
