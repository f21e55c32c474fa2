// Engine packer and unpacker: feature set <-> EngineTemplate.
#include <cstring>

#include "clientengine/engine.h"
#include "feature_set.h"
#include "orientation_coding.h"
#include "template_layout.h"

namespace clientengine {

using namespace layout;

// Writes the flags, header, origin and count, then one word per kept minutia with an optional
// deviation byte, then the optional singular, grid and ridge blocks. UnpackTemplate reads them
// back in the same order.
int PackTemplate(const FeatureSet& set, uint8_t* out, int capacity) {
  if (!out) return ENGINE_E_NULLARGUMENT;
  if (set.minutiaCount < 0 || set.minutiaCount > kMaxPackedMinutiae || set.singularCount < 0 ||
      set.singularCount > kMaxPackedSingular || set.gridWidth < 0 || set.gridWidth > 127 || set.gridHeight < 0 ||
      set.gridHeight > 127)
    return ENGINE_E_OUTOFRANGE;

  const Minutia* m = set.minutiae;
  const Minutia* s = set.singular;
  OriginFinder finder;
  for (int i = 0; i < set.minutiaCount; ++i) finder.Add(m[i].x, m[i].y);
  for (int i = 0; i < set.singularCount; ++i) finder.Add(s[i].x, s[i].y);
  // The origin is the smallest x and y over all points, clamped to -2048..2047. Any point more
  // than 2047 from it on either axis is dropped below: with origin (0, 0), a minutia at x = 3000
  // is left out.
  const Origin origin = finder.Get();

  int kept[kMaxMinutiae], keptCount = 0;
  int keptSingular[kMaxSingular], singularCount = 0;
  // The deviation and ridge blocks are written only when some kept minutia has a value other than
  // kNone, and then they hold one byte for every kept minutia.
  bool deviation = false, ridge = false;
  for (int i = 0; i < set.minutiaCount; ++i) {
    if (!Fits(origin, m[i].x, m[i].y)) continue;
    kept[keptCount++] = i;
    deviation |= m[i].deviation != kNone;
    ridge |= m[i].ridge != kNone;
  }
  for (int i = 0; i < set.singularCount; ++i)
    if (Fits(origin, s[i].x, s[i].y)) keptSingular[singularCount++] = i;
  const bool grid = set.gridWidth > 0 && set.gridHeight > 0;

  ByteWriter w(out, capacity);
  w.Put((deviation ? kFlagDeviation : 0) | (singularCount ? kFlagSingular : 0) | (grid ? kFlagGrid : 0) |
        (ridge ? kFlagRidgeMap : 0));
  w.Put(set.header);
  // The origin is two 12-bit fields, each biased by 2048: (-5, 100) becomes 2043 << 12 | 2148.
  w.Put24(EncodeOrigin(origin));
  w.Put16(keptCount);
  for (int k = 0; k < keptCount; ++k) {
    const Minutia& p = m[kept[k]];
    // The x offset takes bits 21 and up, the y offset bits 10..20, the kind bits 8..9 and the
    // direction the low byte. Origin (10, 20) and point (15, 30) give 5 << 21 | 10 << 10.
    w.Put32(EncodeWord(origin, p.x, p.y, p.kind, p.direction));
    if (deviation) w.Put(p.deviation);
  }
  if (singularCount) {
    w.Put(singularCount);
    for (int k = 0; k < singularCount; ++k) {
      const Minutia& p = s[keptSingular[k]];
      w.Put32(EncodeWord(origin, p.x, p.y, p.kind, p.direction));
    }
  }
  if (grid) WriteOrientationBlock(set.grid, set.gridWidth, set.gridHeight, StretchCoding::Greedy, w);
  if (ridge)
    for (int k = 0; k < keptCount; ++k) w.Put(m[kept[k]].ridge);
  // Overflow is checked once, after every write, so a short buffer gives ENGINE_E_OUTOFRANGE
  // instead of a cut template.
  if (w.Overflow()) return ENGINE_E_OUTOFRANGE;
  return w.Position();
}

int UnpackTemplate(const uint8_t* data, int length, FeatureSet& out) {
  if (!data) return ENGINE_E_NULLARGUMENT;
  out.Clear();
  ByteReader r(data, length);
  uint8_t flags, header;
  uint32_t originBits, count;
  // The fixed part is the flags, header, 24-bit origin and 16-bit count, kHeaderBytes in all.
  if (!r.Get(flags) || !r.Get(header) || !r.Get24(originBits) || !r.Get16(count)) return ENGINE_E_BADTEMPLATE;
  if ((flags & kFlagsReserved) || count >= uint32_t(kMaxMinutiae)) return ENGINE_E_BADTEMPLATE;
  const Origin origin = DecodeOrigin(originBits);
  out.header = header;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word;
    uint8_t deviation = kNone;
    if (!r.Get32(word) || ((flags & kFlagDeviation) && !r.Get(deviation))) return ENGINE_E_BADTEMPLATE;
    const Word wd = DecodeWord(origin, word);
    // Minutiae of kind 3 are refused; singular words keep whatever kind they carry.
    if (wd.kind == 3) return ENGINE_E_BADTEMPLATE;
    out.minutiae[i] = Minutia{wd.x, wd.y, wd.kind, wd.direction, deviation, kNone, 0};
  }
  // The count is set only after every word has been read, so an early return leaves it as Clear
  // set it.
  out.minutiaCount = int(count);
  if (flags & kFlagSingular) {
    uint8_t m;
    if (!r.Get(m) || m > kMaxPackedSingular) return ENGINE_E_BADTEMPLATE;
    for (int i = 0; i < m; ++i) {
      uint32_t word;
      if (!r.Get32(word)) return ENGINE_E_BADTEMPLATE;
      const Word wd = DecodeWord(origin, word);
      out.singular[i] = Minutia{wd.x, wd.y, wd.kind, wd.direction, kNone, kNone, 0};
    }
    out.singularCount = m;
  }
  if (flags & kFlagGrid) {
    if (!ReadOrientationBlock(r, out.grid, out.gridWidth, out.gridHeight)) return ENGINE_E_BADTEMPLATE;
  }
  if (flags & kFlagRidgeMap)
    for (uint32_t i = 0; i < count; ++i)
      if (!r.Get(out.minutiae[i].ridge)) return ENGINE_E_BADTEMPLATE;
  return r.Position();
}

}  // namespace clientengine
