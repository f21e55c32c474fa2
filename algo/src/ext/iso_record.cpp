/*
 * Converts between the library's scrambled templates and big-endian ISO 19794-2 finger minutiae
 * records. BuildIsoRecord works out the full length first, then writes the 24-byte header with
 * mode-dependent bytes. For each view it unscrambles with the context key, rates quality and
 * writes the view header, 6-byte minutiae and an empty extended-data length. ParseIsoRecord walks
 * the views within the stated length, rebuilds records, scrambles them again and hands out
 * malloc-ed entries released through ReleaseEntries; TurnAngle maps angles in both directions.
 */
#include "ext/iso_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/quality.h"
#include "common/scramble.h"

namespace ridge::ext {
namespace {

struct ModeBytes {
  uint16_t equipment;
  uint16_t resolution;
  uint8_t impression;
};

ModeBytes BytesOfMode(int mode) {
  // Modes 2, 4 and 512 have their own bytes; any other mode gets equipment 0x0800 with resolution
  // and impression 0.
  switch (mode) {
    case 2: return {0x0003, 197, 0};
    case 4: return {0x0002, 197, 0};
    case 512: return {0x0001, 200, 8};
    default: return {0x0800, 0, 0};
  }
}

// High byte first, so Put16(p, 0x0120) writes 0x01 then 0x20. Only the low 16 bits of v are kept.
void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xFFFF);
}
unsigned Get16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
uint32_t Get32(const uint8_t* p) { return (uint32_t(Get16(p)) << 16) | Get16(p + 2); }

// Rows count down the image both in the library and in the record, so they
// pass unchanged. Angles turn the other way: the library's direction grows
// towards growing y (clockwise as the image is seen), the record's angle
// counter-clockwise, both in 256 steps a turn; the mapping is its own inverse.
uint8_t TurnAngle(uint8_t angle) { return static_cast<uint8_t>(256 - angle); }

// unique_ptr frees the calloc-ed record with free, so every early return releases the partial
// record.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

int BuildIsoRecord(const TemplateEntry* entries, int n, const IsoContext& context, uint8_t** record,
                   int* lastQuality) {
  *record = nullptr;
  // Entries are checked and the length is summed before any allocation.
  if (n < 0 || n > kIsoMaxViews || (n > 0 && !entries)) return -2;
  size_t length = kIsoHeaderSize;
  for (int i = 0; i < n; ++i) {
    const TemplateEntry& e = entries[i];
    if (e.count < 0 || e.count > kIsoMaxMinutiae || (e.count > 0 && !e.minutiae)) return -2;
    // Each view adds 4 + 6 x count + 2 bytes, so one view of 30 minutiae makes a 24 + 186 =
    // 210-byte record.
    length += kIsoViewHeaderSize + kIsoMinutiaSize * size_t(e.count) + kIsoExtendedLengthSize;
  }
  // Zero-filling leaves the header's unwritten bytes and every extended-data length at 0 with no
  // further writes.
  std::unique_ptr<uint8_t, FreeDeleter> out(static_cast<uint8_t*>(std::calloc(length, 1)));
  if (!out) return -1;
  uint8_t* p = out.get();
  const ModeBytes mode = BytesOfMode(context.sensorMode);
  std::memcpy(p, "FMR\0 20\0", 8);
  Put32(p + 8, static_cast<uint32_t>(length));
  Put16(p + 12, mode.equipment);
  Put16(p + 14, context.imageWidth);
  Put16(p + 16, context.imageHeight);
  Put16(p + 18, mode.resolution);
  Put16(p + 20, mode.resolution);
  p[22] = static_cast<uint8_t>(n);
  p += kIsoHeaderSize;

  uint8_t viewsOfPosition[kIsoMaxFingerPosition + 1] = {};
  MinutiaRecord plain[kIsoMaxMinutiae];
  for (int i = 0; i < n; ++i) {
    const TemplateEntry& e = entries[i];
    // A finger position is checked when its view comes; the views before it
    // have set the quality value.
    if (e.fingerPosition > kIsoMaxFingerPosition) return -2;
    UnscrambleTemplate(e.minutiae, reinterpret_cast<uint8_t*>(plain), sizeof(MinutiaRecord) * e.count, context.key);
    const QualityRating rating = RateTemplateQuality(plain, e.count);
    *lastQuality = rating.value;
    p[0] = e.fingerPosition;
    // The high nibble counts earlier views of the same finger position, modulo 16, and the low
    // nibble is the impression type. For example, a third view of position 2 in mode 512 gives (2
    // << 4) | 8 = 0x28.
    p[1] = static_cast<uint8_t>(((viewsOfPosition[e.fingerPosition]++ & 0x0F) << 4) | mode.impression);
    // Quality is clamped to 0..100 before it is narrowed to a byte.
    p[2] = static_cast<uint8_t>(std::clamp(rating.value, 0, 100));
    p[3] = static_cast<uint8_t>(e.count);
    p += kIsoViewHeaderSize;
    for (int k = 0; k < e.count; ++k, p += kIsoMinutiaSize) {
      // Coordinates are capped at 14 bits, so the top two bits of each field stay 0.
      Put16(p, std::min<unsigned>(plain[k].x, kIsoCoordinateMask));
      Put16(p + 2, std::min<unsigned>(plain[k].y, kIsoCoordinateMask));
      p[4] = TurnAngle(plain[k].direction);
      p[5] = plain[k].quality;
    }
    p += kIsoExtendedLengthSize;  // no extended data
  }
  *record = out.release();
  return static_cast<int>(length);
}

// Below 12 bytes the length field at bytes 8..11 cannot be read.
size_t IsoStatedLength(const uint8_t* record, size_t size) { return size < 12 ? 0 : Get32(record + 8); }

void ReleaseEntries(TemplateEntry* entries, int count) {
  if (!entries) return;
  // Entries that were never filled still hold null from calloc, and freeing null does nothing.
  for (int i = 0; i < count; ++i) std::free(entries[i].minutiae);
  std::free(entries);
}

int ParseIsoRecord(const uint8_t* record, size_t size, const IsoContext& context, TemplateEntry** result) {
  *result = nullptr;
  if (!record || size < size_t(kIsoHeaderSize)) return -2;
  const size_t end = IsoStatedLength(record, size);
  // end must lie between the header size and the given size; every later check measures against
  // end.
  if (end < size_t(kIsoHeaderSize) || end > size) return -2;
  const int views = record[22];

  // calloc keeps unfilled entries empty, so a failure frees exactly what exists.
  TemplateEntry* entries = static_cast<TemplateEntry*>(std::calloc(std::max(views, 1), sizeof(TemplateEntry)));
  if (!entries) return -1;
  auto fail = [&](int code) {
    ReleaseEntries(entries, views);
    return code;
  };
  MinutiaRecord plain[kIsoMaxMinutiae];
  size_t pos = kIsoHeaderSize;
  for (int i = 0; i < views; ++i) {
    // pos never passes end, so end - pos cannot wrap, and comparing the remaining bytes avoids
    // overflow in pos + size.
    if (end - pos < size_t(kIsoViewHeaderSize)) return fail(-2);
    const uint8_t* view = record + pos;
    const int position = view[0];
    const int count = view[3];
    // Counts above 60 are refused, which keeps the writes into plain in bounds.
    if (position > kIsoMaxFingerPosition || count > kIsoMaxMinutiae) return fail(-2);
    const size_t body = kIsoViewHeaderSize + size_t(kIsoMinutiaSize) * count + kIsoExtendedLengthSize;
    if (end - pos < body) return fail(-2);
    for (int k = 0; k < count; ++k) {
      const uint8_t* m = view + kIsoViewHeaderSize + kIsoMinutiaSize * k;
      // The top two bits of each coordinate field are dropped.
      plain[k].x = static_cast<uint16_t>(Get16(m) & kIsoCoordinateMask);
      plain[k].y = static_cast<uint16_t>(Get16(m + 2) & kIsoCoordinateMask);
      plain[k].direction = TurnAngle(m[4]);
      plain[k].quality = m[5];
    }
    // The extended-data length sits in the view's last two bytes. That data is skipped, and it
    // must fit in what remains.
    const size_t extended = Get16(view + body - kIsoExtendedLengthSize);
    if (end - pos - body < extended) return fail(-2);
    // At least one byte is allocated, so a view with no minutiae still gets a non-null template.
    auto* minutiae = static_cast<uint8_t*>(std::malloc(std::max<size_t>(sizeof(MinutiaRecord) * count, 1)));
    if (!minutiae) return fail(-1);
    ScrambleTemplate(reinterpret_cast<const uint8_t*>(plain), minutiae, sizeof(MinutiaRecord) * count, context.key);
    entries[i].minutiae = minutiae;
    entries[i].count = count;
    entries[i].fingerPosition = static_cast<uint8_t>(position);
    pos += body + extended;
  }
  *result = entries;
  return views;
}

}  // namespace ridge::ext
