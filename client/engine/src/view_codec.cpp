// The client's feature view <-> EngineTemplate, and the stored-template holder.
#include <cstring>

#include "clientengine/engine.h"
#include "clientengine/template.h"
#include "orientation_coding.h"
#include "template_layout.h"

namespace clientengine {

using namespace layout;

// Reads the same layout as UnpackTemplate into the view's parallel arrays, without keeping any
// minutia kind. Returns the bytes consumed, ridge bytes included, or a negative error.
int UnpackFeatureView(const uint8_t* data, int length, EngineFeatures& out) {
  if (!data) return ENGINE_E_NULLARGUMENT;
  // The counts are zeroed first, so a failed read leaves an empty view. minutiaCount and
  // singularCount are set only after all their words have been read.
  out.minutiaCount = out.singularCount = out.gridWidth = out.gridHeight = 0;
  ByteReader r(data, length);
  uint8_t flags, header;
  uint32_t originBits, count;
  if (!r.Get(flags) || !r.Get(header) || !r.Get24(originBits) || !r.Get16(count)) return ENGINE_E_BADTEMPLATE;
  // The view reads the layout as it is: only what would not fit its arrays is refused.
  if (count > uint32_t(kMaxViewMinutiae)) return ENGINE_E_BADTEMPLATE;
  const Origin origin = DecodeOrigin(originBits);
  out.header = header;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word;
    // Without the deviation flag, every minutia gets kNoOrientation.
    uint8_t deviation = kNoOrientation;
    if (!r.Get32(word) || ((flags & kFlagDeviation) && !r.Get(deviation))) return ENGINE_E_BADTEMPLATE;
    const Word wd = DecodeWord(origin, word);
    out.x[i] = wd.x, out.y[i] = wd.y, out.direction[i] = wd.direction, out.deviation[i] = deviation;
  }
  out.minutiaCount = int(count);
  if (flags & kFlagSingular) {
    uint8_t m;
    if (!r.Get(m) || m > kMaxViewSingular) return ENGINE_E_BADTEMPLATE;
    for (int i = 0; i < m; ++i) {
      uint32_t word;
      if (!r.Get32(word)) return ENGINE_E_BADTEMPLATE;
      const Word wd = DecodeWord(origin, word);
      out.singularX[i] = wd.x, out.singularY[i] = wd.y;
      out.singularKind[i] = uint8_t(wd.kind), out.singularDirection[i] = wd.direction;
    }
    out.singularCount = m;
  }
  if (flags & kFlagGrid) {
    if (!ReadOrientationBlock(r, out.grid, out.gridWidth, out.gridHeight)) return ENGINE_E_BADTEMPLATE;
  }
  // The ridge-map block is not part of the view; it is skipped when present.
  if (flags & kFlagRidgeMap)
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t skip;
      if (!r.Get(skip)) return ENGINE_E_BADTEMPLATE;
    }
  // Bytes after the last block are neither read nor checked.
  return r.Position();
}

// Writes the layout without a ridge-map block and with kind 0 for every minutia. The grid uses the
// Shortest stretch coding, where the engine packer uses Greedy.
int PackFeatureView(const EngineFeatures& v, uint8_t* out, int capacity) {
  if (!out) return ENGINE_E_NULLARGUMENT;
  // Each count is limited to one below its view array size, and the grid to kGridSide on each
  // side.
  if (v.minutiaCount < 0 || v.minutiaCount > kMaxViewMinutiae - 1 || v.singularCount < 0 ||
      v.singularCount > kMaxViewSingular - 1 || v.gridWidth < 0 || v.gridWidth > kGridSide || v.gridHeight < 0 ||
      v.gridHeight > kGridSide)
    return ENGINE_E_OUTOFRANGE;
  OriginFinder finder;
  for (int i = 0; i < v.minutiaCount; ++i) finder.Add(v.x[i], v.y[i]);
  for (int i = 0; i < v.singularCount; ++i) finder.Add(v.singularX[i], v.singularY[i]);
  const Origin origin = finder.Get();
  int kept[kMaxViewMinutiae], keptCount = 0;
  int keptSingular[kMaxViewSingular], singularCount = 0;
  bool deviation = false;
  // Points outside 0..2047 of the origin are dropped, and the deviation flag follows only the kept
  // minutiae, so the count written can be below minutiaCount.
  for (int i = 0; i < v.minutiaCount; ++i)
    if (Fits(origin, v.x[i], v.y[i])) {
      kept[keptCount++] = i;
      deviation |= v.deviation[i] != kNoOrientation;
    }
  for (int i = 0; i < v.singularCount; ++i)
    if (Fits(origin, v.singularX[i], v.singularY[i])) keptSingular[singularCount++] = i;
  const bool grid = v.gridWidth > 0 && v.gridHeight > 0;

  ByteWriter w(out, capacity);
  w.Put((deviation ? kFlagDeviation : 0) | (singularCount ? kFlagSingular : 0) | (grid ? kFlagGrid : 0));
  w.Put(v.header);
  w.Put24(EncodeOrigin(origin));
  w.Put16(keptCount);
  for (int k = 0; k < keptCount; ++k) {
    const int i = kept[k];
    w.Put32(EncodeWord(origin, v.x[i], v.y[i], 0, v.direction[i]));
    if (deviation) w.Put(v.deviation[i]);
  }
  if (singularCount) {
    w.Put(singularCount);
    for (int k = 0; k < singularCount; ++k) {
      const int i = keptSingular[k];
      w.Put32(EncodeWord(origin, v.singularX[i], v.singularY[i], v.singularKind[i], v.singularDirection[i]));
    }
  }
  if (grid) WriteOrientationBlock(v.grid, v.gridWidth, v.gridHeight, StretchCoding::Shortest, w);
  // Overflow is checked once, after all writes, so a short buffer gives ENGINE_E_OUTOFRANGE.
  if (w.Overflow()) return ENGINE_E_OUTOFRANGE;
  return w.Position();
}

CStoredTemplate::CStoredTemplate() { Reset(); }

// Packs the empty view and reads it back so that raw_, length_ and features_ agree. The seven
// header bytes hold zero flags, a zero header, origin (0, 0) and count 0.
void CStoredTemplate::Reset() {
  features_.minutiaCount = features_.singularCount = features_.gridWidth = features_.gridHeight = 0;
  features_.header = 0;
  length_ = PackFeatureView(features_, raw_, sizeof raw_);
  UnpackFeatureView(raw_, length_, features_);
}

int CStoredTemplate::Load(const unsigned char* data, unsigned length) {
  if (!data) return ENGINE_E_NULLARGUMENT;
  // A template longer than raw_ is refused and the holder emptied, so a partial copy is never
  // kept.
  if (length > sizeof raw_) {
    Reset();
    return ENGINE_E_BADTEMPLATE;
  }
  std::memcpy(raw_, data, length);
  length_ = int(length);
  const int consumed = UnpackFeatureView(raw_, length_, features_);
  // On a bad template, raw_ and features_ go back to the empty template, and the error is still
  // returned. On success the return is the bytes consumed, which may be fewer than length.
  if (consumed < 0) Reset();
  return consumed;
}

}  // namespace clientengine
