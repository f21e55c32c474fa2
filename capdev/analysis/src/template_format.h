// "APR9" minutia templates: the 20-byte header, the packed 32-bit minutia, the
// 20-byte record, and the in-memory record the matcher works on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capan {

inline constexpr int kTemplateHeaderSize = 20;
inline constexpr int kMaxDecoded = 256;
inline constexpr uint8_t kTemplateMagic[4] = {'A', 'P', 'R', '9'};

// Header byte offsets.
enum HeaderByte : int {
  kHdrKind = 4,
  kHdrFormat = 5,
  kHdrByteOrder = 6,
  kHdrQuality = 7,
  kHdrCount = 11,
  kHdrRows = 13,
  kHdrCols = 14,
  kHdrOrigin = 15,
};

enum TemplateFormat : int { kFormatRecords = 0, kFormatPacked = 1, kFormatNested = 4, kFormatLong = 5 };

// The 20-byte minutia record of format 0 (little-endian when header byte 6 is 0).
struct MinuRecord20 {
  int16_t x;
  int16_t y;
  int8_t type;
  uint8_t flags;
  int16_t angleUnits;
  float angle;  // radians
  uint8_t reserved[8];
};
static_assert(sizeof(MinuRecord20) == 20);
static_assert(offsetof(MinuRecord20, type) == 4 && offsetof(MinuRecord20, flags) == 5);
static_assert(offsetof(MinuRecord20, angleUnits) == 6 && offsetof(MinuRecord20, angle) == 8);
static_assert(offsetof(MinuRecord20, reserved) == 12);

// One entry of a minutia's neighbour table.
struct NeighbourEntry {
  int16_t relDir;    // direction to the neighbour relative to the minutia, angle units
  int16_t relRidge;  // minutia angle minus neighbour angle, angle units
  uint16_t dist;     // pixels, 0..255
  uint8_t index;     // neighbour's position in the list
};

// The matcher's working record: the 20-byte record followed by matching state.
struct MinuRecord {
  int16_t x;
  int16_t y;
  int8_t type;
  uint8_t flags;
  int16_t angleUnits;
  float angle;
  uint8_t reserved[8];
  int8_t neighCount;
  uint8_t mark;     // 0 free, 2 paired in the current match
  uint8_t sectors;  // sector coverage of the neighbours
  float key;        // selection key
  float weight;
  NeighbourEntry neigh[15];
  // The neighbour table again as lanes of 16 for the comparison's vector
  // test: distances, relative directions and relative ridge angles; lanes past
  // the count hold a distance that no window reaches. lanesReady only where
  // matchPrepareList built them from a table sorted by distance whose values
  // lie in range.
  bool lanesReady;
  int16_t laneDist[16], laneDir[16], laneRidge[16];
};
static_assert(offsetof(MinuRecord, neighCount) == 20, "a 20-byte record copies into the head");

inline constexpr double kUnitsPerRadian = 81.4873308835;  // 512 / 2 pi
inline constexpr double kRadiansPerUnit = 0.0122718463;   // 2 pi / 512

// Radians to angle units: half away from zero, limited to -255..255.
int32_t minuAngleToUnits(double radians);

// -1 null template; 1 "APR9" header copied to `header`; 0 header synthesised into `header`.
int minuTemplateHeader(const uint8_t* tmpl, uint8_t* header);
// 0 when the first 20-byte record looks valid, else 1.
int minuTemplateFormatOf(const uint8_t* records);
int minuTemplateSize(const uint8_t* tmpl, int n);
void minuTemplateEncode(const MinuRecord20& record, uint8_t out[4]);
// Decodes up to 256 records; may convert the buffer's byte order in place.
int minuTemplateDecode(uint8_t* tmpl, int n, MinuRecord* records, uint8_t* header, int* format);
void minuTemplateSwapRecords(uint8_t* tmpl, int n);
void minuTemplateSwapWords(uint8_t* tmpl, int n);

// Checks a template received from outside before it is decoded: magic, a record
// format the decoder handles and every record of the first n within `size` bytes.
// 0 when sound, -5 otherwise.
int minuTemplateCheck(const uint8_t* tmpl, size_t size, int n);

}  // namespace capan
