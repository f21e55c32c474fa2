/*
 * Reads, sizes and converts minutia templates: bare records, or records after a
 * kTemplateHeaderSize-byte header that starts with kTemplateMagic and holds a format, a byte-order
 * flag and a count. The nested format has a second header after the first. minuTemplateHeader
 * copies a real header or builds one for bare data, and the size, swap, decode and check routines
 * act on whichever header is in force. Swapping reverses multi-byte fields in place and flips the
 * header's order flag.
 */
#include "template_format.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace capan {
namespace {

bool HasMagic(const uint8_t* t) { return std::memcmp(t, kTemplateMagic, 4) == 0; }

void Reverse2(uint8_t* p) { std::swap(p[0], p[1]); }
void Reverse4(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
void ToggleOrder(uint8_t* header) {
  if (header[kHdrByteOrder] <= 1) header[kHdrByteOrder] ^= 1;
}

// Reverses the 2-byte x, y and angleUnits and the 4-byte angle of each 20-byte record, leaving the
// other bytes as they are.
void SwapRecordsAt(uint8_t* p, int n) {
  for (int i = 0; i < n; ++i, p += 20) {
    Reverse2(p + offsetof(MinuRecord20, x));
    Reverse2(p + offsetof(MinuRecord20, y));
    Reverse2(p + offsetof(MinuRecord20, angleUnits));
    Reverse4(p + offsetof(MinuRecord20, angle));
  }
}

void SwapWordsAt(uint8_t* p, int n) {
  for (int i = 0; i < n; ++i, p += 4) Reverse4(p);
}

// Converts a template with "APR9" by its own format, whichever routine was asked.
void SwapByHeader(uint8_t* t, int n) {
  const int format = t[kHdrFormat];
  if (format == kFormatLong) return;
  if (format == kFormatRecords) {
    ToggleOrder(t);
    SwapRecordsAt(t + kTemplateHeaderSize, n);
  } else if (format == kFormatNested) {
    ToggleOrder(t);
    ToggleOrder(t + kTemplateHeaderSize);
    SwapWordsAt(t + 2 * kTemplateHeaderSize, n);
  } else {
    ToggleOrder(t);
    SwapWordsAt(t + kTemplateHeaderSize, n);
  }
}

}  // namespace

// Rounds half away from zero and clamps to -255..255, so 12.5 units become 13 and -12.5 become
// -13. The early range tests keep huge values out of the cast, and NaN gives 0.
int32_t minuAngleToUnits(double radians) {
  if (std::isnan(radians)) return 0;
  double v = radians * kUnitsPerRadian;
  if (v >= 256.0) return 255;
  if (v <= -256.0) return -255;
  v = v >= 0 ? v + 0.5 : v - 0.5;
  int32_t units = static_cast<int32_t>(v);
  if (units > 255) units = 255;
  if (units < -255) units = -255;
  return units;
}

// Guesses the format of bare data from its first record: 0 when x and y lie in 0..512, angle in
// -4..4 and type in 0..3, otherwise 1.
int minuTemplateFormatOf(const uint8_t* records) {
  MinuRecord20 r;
  std::memcpy(&r, records, sizeof r);
  const bool valid = r.x >= 0 && r.x <= 512 && r.y >= 0 && r.y <= 512 && r.angle >= -4.0f && r.angle <= 4.0f &&
                     r.type >= 0 && r.type <= 3;
  return valid ? 0 : 1;
}

// Returns -1 for null, 1 when a real header is found and copied, and 0 for bare data. For bare
// data the built header gets a guessed format, order 0 and count 0; header may be null.
int minuTemplateHeader(const uint8_t* tmpl, uint8_t* header) {
  if (!tmpl) return -1;
  if (HasMagic(tmpl)) {
    if (header) std::memcpy(header, tmpl, kTemplateHeaderSize);
    return 1;
  }
  if (header) {
    std::memcpy(header, kTemplateMagic, 4);
    header[kHdrKind] = 3;
    header[kHdrFormat] = static_cast<uint8_t>(minuTemplateFormatOf(tmpl));
    header[kHdrByteOrder] = 0;
    header[kHdrQuality] = 0;
    header[8] = 0;
    header[9] = 0;
    header[10] = 0xFF;
    header[kHdrCount] = 0;
    header[12] = 1;
    header[kHdrRows] = 0x5A;
    header[kHdrCols] = 0x40;
    header[kHdrOrigin] = 0x32;
  }
  return 0;
}

int minuTemplateSize(const uint8_t* tmpl, int n) {
  if (!tmpl) return 0;
  uint8_t h[kTemplateHeaderSize];
  const int base = minuTemplateHeader(tmpl, h) == 1 ? kTemplateHeaderSize : 0;
  if (n == 0) return base;
  // Uses the larger of n and the header count, which for bare data is 0, so n. A raw total such as
  // 147 bytes rounds up to 148.
  const int m = n > h[kHdrCount] ? n : h[kHdrCount];
  int per = 0;
  if (h[kHdrKind] >= 128 || h[kHdrFormat] == kFormatLong) per = 49;
  else if (h[kHdrFormat] == kFormatRecords) per = 20;
  else if (h[kHdrFormat] == kFormatPacked) per = 4;
  const int size = base + m * per;
  return (size + 3) / 4 * 4;
}

// Packs one little-endian word: x in bits 0-8, y in 9-17, type in 18-19, angle units as 9-bit
// two's complement in 20-28, and flags in 29-30. An angle of -1 unit is stored as 0x1FF and
// decodes back to -1.
void minuTemplateEncode(const MinuRecord20& r, uint8_t out[4]) {
  auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
  const uint32_t x = static_cast<uint32_t>(clamp(r.x, 0, 511));
  const uint32_t y = static_cast<uint32_t>(clamp(r.y, 0, 511));
  const uint32_t type = static_cast<uint32_t>(clamp(r.type, 0, 3));
  const uint32_t angle = static_cast<uint32_t>(minuAngleToUnits(r.angle)) & 0x1FFu;
  const uint32_t word = x | (y << 9) | (type << 18) | (angle << 20) | ((r.flags & 3u) << 29);
  out[0] = static_cast<uint8_t>(word);
  out[1] = static_cast<uint8_t>(word >> 8);
  out[2] = static_cast<uint8_t>(word >> 16);
  out[3] = static_cast<uint8_t>(word >> 24);
}

void minuTemplateSwapRecords(uint8_t* tmpl, int n) {
  if (!tmpl || n < 0) return;
  // A template with a header is converted by its own format, so this routine and
  // minuTemplateSwapWords differ only on bare data.
  if (HasMagic(tmpl)) return SwapByHeader(tmpl, n);
  SwapRecordsAt(tmpl, n);
}

void minuTemplateSwapWords(uint8_t* tmpl, int n) {
  if (!tmpl || n < 0) return;
  if (HasMagic(tmpl)) return SwapByHeader(tmpl, n);
  SwapWordsAt(tmpl, n);
}

// Decodes up to the header count, capped by a smaller non-negative n and by kMaxDecoded, and
// returns the number decoded; bare data decodes n records. header must be writable because it
// receives the header in force, while *format gets the outer header's format.
int minuTemplateDecode(uint8_t* tmpl, int n, MinuRecord* records, uint8_t* header, int* format) {
  const int r = minuTemplateHeader(tmpl, header);
  if (r < 0) return 0;
  if (format) *format = header[kHdrFormat];
  int count = n;
  uint8_t* part = tmpl;  // the header in force, or the bare records
  int start = 0;
  if (r == 1) {
    start = kTemplateHeaderSize;
    if (header[kHdrFormat] == kFormatNested) {
      part = tmpl + kTemplateHeaderSize;
      minuTemplateHeader(part, header);
      start = 2 * kTemplateHeaderSize;
    }
    count = header[kHdrCount];
    if (n >= 0 && n < count) count = n;
  }
  if (count < 0 || count > kMaxDecoded) count = kMaxDecoded;
  const int inForce = header[kHdrFormat];
  const uint8_t* p = tmpl + start;
  // A byte-swapped template is converted in place, once, when all its records
  // are decoded. Decoding fewer converts a copy of those: the header's one
  // flag speaks for every record, so converting part of the buffer would
  // leave the rest to be read in the wrong order later.
  uint8_t converted[kTemplateHeaderSize + 20 * kMaxDecoded];
  if (r == 1 && header[kHdrByteOrder] != 0) {
    uint8_t* target = part;
    if (count < header[kHdrCount]) {
      const size_t bytes = kTemplateHeaderSize + static_cast<size_t>(count) * (inForce == kFormatPacked ? 4 : 20);
      std::memcpy(converted, part, bytes);
      target = converted;
      p = converted + kTemplateHeaderSize;
    }
    if (inForce == kFormatRecords) minuTemplateSwapRecords(target, count);
    else minuTemplateSwapWords(target, count);
  }
  for (int i = 0; i < count; ++i) {
    MinuRecord& out = records[i];
    // Packed words unpack the way minuTemplateEncode packs them, with bit 0x100 of the angle as
    // its sign.
    if (inForce == kFormatPacked) {
      const uint32_t w = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
      p += 4;
      std::memset(&out, 0, kTemplateHeaderSize);
      out.x = static_cast<int16_t>(w & 0x1FF);
      out.y = static_cast<int16_t>((w >> 9) & 0x1FF);
      out.type = static_cast<int8_t>((w >> 18) & 3);
      int units = static_cast<int>((w >> 20) & 0x1FF);
      if (units & 0x100) units -= 512;
      out.angleUnits = static_cast<int16_t>(units);
      out.angle = static_cast<float>(units * kRadiansPerUnit);
      out.flags = static_cast<uint8_t>((w >> 29) & 3);
    } else {
      std::memcpy(&out, p, kTemplateHeaderSize);
      p += 20;
      // Record angles are rounded to whole angle units.
      out.angle = static_cast<float>(minuAngleToUnits(out.angle) * kRadiansPerUnit);
    }
    out.mark = 0;
    out.weight = 0;
  }
  if (r == 0) {
    header[kHdrCount] = static_cast<uint8_t>(n);
    header[kHdrFormat] = static_cast<uint8_t>(minuTemplateFormatOf(tmpl));
  }
  return count;
}

// Returns 0 or -5. A template passes only with the magic (twice for nested), a packed or records
// format in the header in force, an order flag of 0 or 1, and room for count records; packed with
// count 10 needs the headers plus 40 bytes.
int minuTemplateCheck(const uint8_t* tmpl, size_t size, int n) {
  if (!tmpl || size < static_cast<size_t>(kTemplateHeaderSize) || !HasMagic(tmpl)) return -5;
  const uint8_t* h = tmpl;
  size_t start = kTemplateHeaderSize;
  if (h[kHdrFormat] == kFormatNested) {
    if (size < 2u * kTemplateHeaderSize || !HasMagic(tmpl + kTemplateHeaderSize)) return -5;
    h = tmpl + kTemplateHeaderSize;
    start = 2 * kTemplateHeaderSize;
  }
  size_t per = 0;
  if (h[kHdrFormat] == kFormatPacked) per = 4;
  else if (h[kHdrFormat] == kFormatRecords) per = 20;
  else return -5;
  if (h[kHdrByteOrder] > 1) return -5;
  int count = h[kHdrCount];
  if (n >= 0 && n < count) count = n;
  if (start + per * static_cast<size_t>(count) > size) return -5;
  return 0;
}

}  // namespace capan
