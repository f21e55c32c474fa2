// ISO/IEC 19794-2:2005 finger minutiae records: built from and parsed into
// scrambled templates of the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ridgext.h"

namespace ridge::ext {

inline constexpr int kIsoHeaderSize = 24;
inline constexpr int kIsoViewHeaderSize = 4;
inline constexpr int kIsoMinutiaSize = 6;
inline constexpr int kIsoExtendedLengthSize = 2;
inline constexpr int kIsoMaxViews = 255;
inline constexpr int kIsoMaxMinutiae = 60;
inline constexpr int kIsoMaxFingerPosition = 10;
inline constexpr int kIsoCoordinateMask = 0x3FFF;

struct IsoContext {
  int sensorMode;        // 0, 2, 4 or 512: equipment, resolution and impression type
  int imageWidth;        // library geometry
  int imageHeight;
  const char* key;       // template key
};

// Builds the record of n entries into a malloc-ed *record. Returns its length,
// -1 out of memory or -2 bad entries (*record stays NULL). *lastQuality gets
// the quality value of each view in turn (untouched with no views).
int BuildIsoRecord(const TemplateEntry* entries, int n, const IsoContext& context, uint8_t** record,
                   int* lastQuality);

// Parses a record of at most `size` bytes given (and never more than its length
// field) into a malloc-ed entry array with malloc-ed templates. Returns the view
// count, -1 out of memory or -2 malformed; on failure nothing is handed out.
int ParseIsoRecord(const uint8_t* record, size_t size, const IsoContext& context, TemplateEntry** entries);

// The record length its header states (bytes 8-11), 0 when fewer than 12 bytes.
size_t IsoStatedLength(const uint8_t* record, size_t size);

// Frees the templates of the first count entries and the array.
void ReleaseEntries(TemplateEntry* entries, int count);

}  // namespace ridge::ext
