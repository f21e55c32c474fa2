// Print processing: turns the raw bytes of a print read into a SensorData.
// It unpacks packed samples, descrambles the line data with the print's seed
// when line-data scrambling is on, finds the 292-byte print lines by their
// marker pairs (a restart line drops everything before it), and splits each
// line's 288 data columns into the image, rate-data, S0S1, gain, offset and
// time-stamp arrays that the model's column layout places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol.h"
#include "vutil/varray.h"

namespace zynsvc {

inline constexpr uint32_t kPrintLineColumns = 288;
inline constexpr int kParameterCount = 122;

// Where the columns of a print line go, from the model section of the
// configuration (the ZYN131 layout until a model is configured).
struct ColumnLayout {
  int16_t imageFirst = 2, imageLast = 241;    // ids 10, 11
  int16_t rateFirst = 242, rateLast = 267;    // ids 12, 13
  int16_t fingerWidthUnit = 1;                // id 22
  int16_t lowestFinger = 1;                   // id 26
  int16_t gain1 = 268, gain2 = 269;           // ids 29, 30
  int16_t s0s1First = 0, s0s1Last = 1;        // ids 32, 33
  int16_t reversed = 0;                       // id 34
  int16_t polarityReversed = 0;               // id 35
  int16_t offsetLow = 270, offsetHigh = 271;  // ids 47, 48; -1 when refused
  int16_t thresholdShift = 1, thresholdFactor = 1;  // ids 50, 51
  int16_t scrambling = 0;                     // id 59
  // Takes a model-section value for the ids above; false for other ids.
  bool take(uint16_t id, int16_t value);
};

// What processing needs besides the bytes.
struct PrintContext {
  ColumnLayout layout;
  const int16_t* parameters = nullptr;  // the parameter cache (122 values)
  const uint8_t* parameterValid = nullptr;
  bool scrambled = false;  // line-data scrambling on for this print
  uint32_t seed = 0;
  bool testPattern = false;
  uint32_t requestedLines = 0;
  std::string modelName;
  uint16_t sensorId = 0, flexTapeSubId = 0, chipType = 0;
  int16_t offsetDivisor = 1;  // parameter 60
  int16_t offsetBias = 128;   // parameter 74
  std::string* log = nullptr; // the processing log, when one is kept
};

// The host's descrambling of line data, in place, keyed by the print seed.
void descrambleLineData(uint8_t* data, size_t bytes, uint32_t seed);

// Unpacks lines of `bits` (1, 2 or 4) bits per sample whose packed columns
// end at `lastPackedColumn` into `out`, as many whole 292-byte lines as
// `room` bytes hold; returns the bytes written (0 for another sample width).
size_t unpackLines(const uint8_t* packed, size_t bytes, int bits, int lastPackedColumn, uint8_t* out, size_t room);

// Bytes of one packed line (header, packed columns, trailing columns, filled
// to a multiple of 4); 0 for a sample width other than 1, 2 or 4.
size_t packedLineBytes(int bits, int lastPackedColumn);

// Processes `bytes` bytes of `buffer` in place into `data`; returns 103, or
// 109 without data or buffer. `filled` receives the processed byte count.
int32_t processPrintData(uint8_t* buffer, size_t bytes, const PrintContext& context, vutil::SensorData& data,
                         size_t* filled);

}  // namespace zynsvc
