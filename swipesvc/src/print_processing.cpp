/*
 * Turns one raw print read into the arrays of a SensorData. processPrintData descrambles the
 * buffer in place when asked, then makes two passes over it. The first pass resynchronises on
 * marker pairs, counts whole lines and lets a restart line discard the lines before it. The second
 * pass reads the counted lines from the chosen start and splits each line's columns by the
 * ColumnLayout. unpackLines and packedLineBytes expand sample-packed lines into the same
 * full-width form first. The log in the context, when there is one, is cleared and refilled on
 * each call, and time-stamp gaps are traced only while the trace is on.
 */
#include "print_processing.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vutil/vtrace.h"

namespace zynsvc {

namespace {

// A line starts with two bytes that are each 0x01 or 0xFE, in any mix.
bool isMarker(uint8_t b) { return b == 0x01 || b == 0xFE; }
bool markerPair(const uint8_t* p) { return isMarker(p[0]) && isMarker(p[1]); }
// A restart line is a 0x01 0x01 pair followed by 0x02.
bool restartLine(const uint8_t* p) { return p[0] == 0x01 && p[1] == 0x01 && p[2] == 0x02; }

// The format attribute lets the compiler check the arguments against the format string.
void logf(std::string* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(std::string* log, const char* format, ...) {
  if (!log) return;
  char line[256];
  va_list args;
  va_start(args, format);
  // Output longer than 255 characters is cut off by vsnprintf.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *log += line;
}

// Columns first..last of a line, or none when the layout places them outside it.
uint32_t span(int16_t first, int16_t last) {
  // The default image columns 2 to 241 give 240. A reversed pair, or a last column at 288 or
  // above, gives 0, so that array gets no columns.
  if (first < 0 || last < first || last >= static_cast<int16_t>(kPrintLineColumns)) return 0;
  return static_cast<uint32_t>(last - first + 1);
}

// Gain and offset columns are read only when they pass this check, so a layout value of -1
// switches them off.
bool inLine(int16_t column) { return column >= 0 && column < static_cast<int16_t>(kPrintLineColumns); }

}  // namespace

bool ColumnLayout::take(uint16_t id, int16_t value) {
  switch (id) {
    case 10: imageFirst = value; return true;
    case 11: imageLast = value; return true;
    case 12: rateFirst = value; return true;
    case 13: rateLast = value; return true;
    case 22: fingerWidthUnit = value; return true;
    // A zero for id 26 is ignored and lowestFinger keeps its value, but the id still counts as
    // taken.
    case 26: if (value != 0) lowestFinger = value; return true;
    case 29: gain1 = value; return true;
    case 30: gain2 = value; return true;
    case 32: s0s1First = value; return true;
    case 33: s0s1Last = value; return true;
    case 34: reversed = value; return true;
    case 35: polarityReversed = value; return true;
    case 47: offsetLow = value; return true;
    case 48: offsetHigh = value; return true;
    case 50: thresholdShift = value; return true;
    case 51: thresholdFactor = value; return true;
    case 59: scrambling = value; return true;
    default: return false;
  }
}

void descrambleLineData(uint8_t* data, size_t bytes, uint32_t seed) {
  // The seed's four bytes are folded by XOR into one: seed 0x01020304 gives 0x04, and s | s<<7
  // then gives a first key of 0x0204.
  const auto s = static_cast<uint16_t>((seed ^ (seed >> 8) ^ (seed >> 16) ^ (seed >> 24)) & 0xFF);
  uint16_t key = static_cast<uint16_t>(s | (s << 7));
  // Data is read as little-endian 16-bit words, and an odd last byte is left as it is.
  const size_t words = bytes / 2;
  auto get = [&](size_t i) { return static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
  auto set = [&](size_t i, uint16_t v) {
    data[2 * i] = static_cast<uint8_t>(v);
    data[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  };
  size_t at = 0;
  for (; at + 8 <= words; at += 8) {
    uint16_t w[8];
    for (size_t k = 0; k < 8; ++k) w[k] = get(at + k);
    const uint16_t out[8] = {static_cast<uint16_t>(w[0] ^ w[6] ^ key), static_cast<uint16_t>(w[1] ^ w[3] ^ key),
                             static_cast<uint16_t>(w[0] ^ w[2] ^ key), static_cast<uint16_t>(w[2] ^ w[4] ^ w[5] ^ w[6]),
                             static_cast<uint16_t>(w[0] ^ w[2] ^ w[4] ^ w[6]), static_cast<uint16_t>(w[5] ^ w[7] ^ key),
                             static_cast<uint16_t>(w[3] ^ w[5] ^ w[6]), static_cast<uint16_t>(w[1] ^ w[7] ^ key)};
    // The next key is built from this block's input words, so the blocks have to be processed in
    // order from the start of the buffer.
    key = static_cast<uint16_t>((w[3] >> 3) ^ (w[1] >> 5) ^ ((((w[5] << 3) ^ w[4]) << 4)));
    for (size_t k = 0; k < 8; ++k) set(at + k, out[k]);
  }
  // The 0 to 7 words after the last full block are only XORed with the last key.
  for (; at < words; ++at) set(at, static_cast<uint16_t>(get(at) ^ key));
}

namespace {
// A value below 0 or past the last column means the whole line is packed, up to column 287.
int packedLastColumn(int lastPackedColumn) {
  return lastPackedColumn < 0 || lastPackedColumn >= static_cast<int>(kPrintLineColumns)
             ? static_cast<int>(kPrintLineColumns) - 1
             : lastPackedColumn;
}
}  // namespace

size_t packedLineBytes(int bits, int lastPackedColumn) {
  if (bits != 1 && bits != 2 && bits != 4) return 0;
  const size_t k = 8 / static_cast<size_t>(bits);
  const size_t L = static_cast<size_t>(packedLastColumn(lastPackedColumn));
  // The size is the 4-byte header, plus L+1 samples packed k to a byte and rounded up, plus the
  // unpacked columns after L, all rounded up to a multiple of 4. With 2 bits and L 287 that is 4 +
  // 72 + 0 = 76. With 2 bits and L 241 it is 4 + 61 + 46 = 111, padded to 112.
  return (4 + (L + k) / k + (kPrintLineColumns - 1 - L) + 3) / 4 * 4;
}

size_t unpackLines(const uint8_t* packed, size_t bytes, int bits, int lastPackedColumn, uint8_t* out, size_t room) {
  if (!packed || !out || (bits != 1 && bits != 2 && bits != 4)) return 0;
  lastPackedColumn = packedLastColumn(lastPackedColumn);
  const size_t k = 8 / static_cast<size_t>(bits);
  const size_t L = static_cast<size_t>(lastPackedColumn);
  const size_t packedColumns = (L + k) / k;
  const size_t trailing = kPrintLineColumns - 1 - L;
  const size_t lineSize = packedLineBytes(bits, lastPackedColumn);
  // Only whole lines are unpacked: bytes after the last full packed line, and lines that would not
  // fit in room, are dropped.
  const size_t lines = std::min(bytes / lineSize, room / kPrintLineBytes);
  // Each sample goes to the top bits of its byte, and fill sets the bits below to just under half
  // a step. For 4 bits fill is 7, so sample 0xA becomes 0xA7.
  const auto fill = static_cast<uint8_t>((1u << (8 - bits - 1)) - 1);
  for (size_t i = 0; i < lines; ++i) {
    const uint8_t* in = packed + i * lineSize;
    uint8_t* line = out + i * kPrintLineBytes;
    // The 4-byte header, holding the markers and the time stamp, is copied unchanged.
    std::memcpy(line, in, 4);
    size_t column = 0;
    for (size_t b = 0; b < packedColumns && column <= L; ++b)
      for (size_t j = 0; j < k && column <= L; ++j, ++column) {
        // Samples come from the low bits of each packed byte first: with 2 bits, sample j sits in
        // bits 2j and 2j+1.
        const auto sample = static_cast<uint8_t>((in[4 + b] >> (j * static_cast<size_t>(bits))) & ((1u << bits) - 1));
        line[4 + column] = static_cast<uint8_t>((sample << (8 - bits)) | fill);
      }
    // Columns after L were stored unpacked and are copied byte for byte.
    std::memcpy(line + 4 + L + 1, in + 4 + packedColumns, trailing);
  }
  return lines * kPrintLineBytes;
}

int32_t processPrintData(uint8_t* buffer, size_t bytes, const PrintContext& c, vutil::SensorData& data,
                         size_t* filled) {
  std::string* log = c.log;
  if (log) log->clear();
  logf(log, "processPrintData start\r\n");
  if (!buffer) {
    vutil::tracef(vutil::kChSensor | vutil::kError, false, "processPrintData:: no memory");
    return 109;
  }
  if (c.scrambled) {
    logf(log, "encryption enabled\r\n");
    // Descrambling happens before any marker search, so the markers are looked for in the
    // descrambled bytes.
    descrambleLineData(buffer, bytes, c.seed);
    logf(log, "decryption finished\r\n");
  } else {
    logf(log, "encryption disabled\r\n");
  }
  logf(log, "ptr=%p len=%zu\r\n", static_cast<void*>(buffer), bytes);

  // The first line: the first marker pair.
  size_t pos = 0;
  while (pos + 1 < bytes && !markerPair(buffer + pos)) ++pos;
  if (pos + 1 >= bytes) {
    vutil::tracef(vutil::kChSensor | vutil::kError, false, "ran off end of buffer seeking start of line marker");
    // With no marker pair at all, pos moves to the end, no line is counted and every array gets
    // zero rows.
    pos = bytes;
  } else if (pos > 0) {
    logf(log, "1:skipped data at offset 0x%08x len %zu\r\n", 0u, pos);
  }
  logf(log, "start of data at offset 0x%08zx\r\n", pos);

  // Count the whole lines; a restart line drops the lines before it.
  size_t first = pos;
  uint32_t rows = 0;
  // Only whole 292-byte lines count, and a partial line at the end is ignored.
  while (pos + kPrintLineBytes <= bytes) {
    // Bytes that do not start a marker pair are skipped one at a time up to the next pair, and the
    // loop then checks again that a whole line fits.
    if (!markerPair(buffer + pos)) {
      const size_t skipped = pos;
      while (pos + 1 < bytes && !markerPair(buffer + pos)) ++pos;
      logf(log, "2:skipped data at offset 0x%08zx len %zu\r\n", skipped, pos - skipped);
      continue;
    }
    // Once the lines asked for are counted, nothing after them is read, a
    // restart line neither.
    if (c.requestedLines != 0 && rows >= c.requestedLines) {
      logf(log, "overrun of lines at offset 0x%08zx\r\n", pos);
      break;
    }
    // A restart line resets the count and moves the first line to just after it. For example, 5
    // lines, a restart and then 3 lines give 3 rows.
    if (restartLine(buffer + pos)) {
      logf(log, "sensorLstatRestart at offset 0x%08zx\r\n", pos);
      rows = 0;
      pos += kPrintLineBytes;
      first = pos;
      continue;
    }
    ++rows;
    pos += kPrintLineBytes;
  }

  const ColumnLayout& L = c.layout;
  // Polarity -1 flips the sign of image and S0S1 samples but not of rate samples.
  const float polarity = L.polarityReversed ? -1.0f : 1.0f;
  // A test pattern puts all 288 columns in S0S1 and gives image and rate one column each, and
  // those columns are never filled.
  const uint32_t imageCols = c.testPattern ? 1 : span(L.imageFirst, L.imageLast);
  const uint32_t rateCols = c.testPattern ? 1 : span(L.rateFirst, L.rateLast);
  const uint32_t s0s1Cols = c.testPattern ? kPrintLineColumns : span(L.s0s1First, L.s0s1Last);
  // The offset array has rows unless its low byte is refused (-1); they are
  // filled only when both byte columns lie in the line.
  const bool offsetRows = L.offsetLow != -1;
  const bool offsets = inLine(L.offsetLow) && inLine(L.offsetHigh);
  if (c.testPattern) logf(log, "using test pattern\r\n");
  data.image().setSize(rows, imageCols);
  data.rate().setSize(rows, rateCols);
  data.s0s1().setSize(rows, s0s1Cols);
  data.gain1().setSize(rows, 1);
  data.gain2().setSize(rows, 1);
  data.offset().setSize(offsetRows ? rows : 0, 1);
  data.timeStamps().setSize(rows, 1);
  logf(log, "found %u rows, polarity %s\r\n", rows, L.polarityReversed ? "reversed" : "normal");

  // The second pass starts at the line after the last restart and stops at the counted row total,
  // skipping non-marker bytes the same way the first pass did.
  pos = first;
  for (uint32_t row = 0; row < rows && pos + kPrintLineBytes <= bytes;) {
    if (!markerPair(buffer + pos)) {
      const size_t skipped = pos;
      while (pos + 1 < bytes && !markerPair(buffer + pos)) ++pos;
      logf(log, "3:skipped data at offset 0x%08zx len %zu\r\n", skipped, pos - skipped);
      continue;
    }
    const uint8_t* line = buffer + pos;
    const uint8_t* col = line + 4;
    // The time stamp is bytes 2 and 3 read little-endian, times 16: 0x10 0x02 gives 0x0210 × 16 =
    // 8448.
    data.timeStamps().set(row, 0, static_cast<float>((line[2] | (line[3] << 8)) * 16));
    if (c.testPattern) {
      for (uint32_t k = 0; k < kPrintLineColumns; ++k) data.s0s1().set(row, k, static_cast<float>(col[k]) - 128.0f);
    } else {
      for (uint32_t k = 0; k < imageCols; ++k) {
        // With reversed set, column k lands at imageCols-1-k, which mirrors the image left to
        // right.
        const uint32_t at = L.reversed ? imageCols - 1 - k : k;
        // Samples are centred on 128, so byte 128 becomes 0 and byte 255 becomes 127 before
        // polarity is applied.
        data.image().set(row, at, (static_cast<float>(col[L.imageFirst + static_cast<int>(k)]) - 128.0f) * polarity);
      }
      for (uint32_t k = 0; k < rateCols; ++k)
        data.rate().set(row, k, static_cast<float>(col[L.rateFirst + static_cast<int>(k)]) - 128.0f);
      for (uint32_t k = 0; k < s0s1Cols; ++k)
        data.s0s1().set(row, k, (static_cast<float>(col[L.s0s1First + static_cast<int>(k)]) - 128.0f) * polarity);
      // Gains are stored as raw byte values, not centred.
      if (inLine(L.gain1)) data.gain1().set(row, 0, col[L.gain1]);
      if (inLine(L.gain2)) data.gain2().set(row, 0, col[L.gain2]);
      // The offset is a 16-bit value built from its high and low columns, divided as integers by
      // parameter 60, minus parameter 74. With bytes 0x02 and 0x10, divisor 1 and bias 128, it is
      // 528 - 128 = 400. A zero divisor leaves the rows unset.
      if (offsets && c.offsetDivisor != 0)
        data.offset().set(row, 0, static_cast<float>((col[L.offsetHigh] * 256 + col[L.offsetLow]) / c.offsetDivisor -
                                                     c.offsetBias));
    }
    ++row;
    pos += kPrintLineBytes;
  }
  data.image().reversed = L.reversed ? 1 : 0;
  logf(log, L.reversed ? "image is left/right reversed\r\n" : "image is left/right normal\r\n");
  // filled gets the whole input length, whether or not every byte was part of a line.
  if (filled) *filled = bytes;
  data.modelName().assign(c.modelName.c_str());
  data.setSensorId(c.sensorId);
  data.setChipType(c.chipType);
  data.setFlexTapeSubId(c.flexTapeSubId);
  // When parameters is given, it must hold kParameterCount, which is 122 values.
  if (c.parameters)
    for (int i = 0; i < kParameterCount; ++i) data.setParameter(i, c.parameters[i]);

  // Gaps between the time stamps of consecutive rows, each and in sum, when
  // the trace is on.
  if (rows > 1 && !vutil::traceIsOff()) {
    // A gap from 400 to 512 counts as good. maxRun is the longest stretch of good gaps in a row,
    // and any gap outside that range resets the run.
    constexpr int32_t kBigGap = 512, kSmallGap = 400;
    int maxRun = 0, run = 0, big = 0, small = 0;
    for (uint32_t i = 1; i < rows; ++i) {
      const auto t0 = static_cast<int32_t>(data.timeStamps().get(i - 1, 0));
      const auto t1 = static_cast<int32_t>(data.timeStamps().get(i, 0));
      // Stamps wrap at 65536 × 16 = 0x100000: going from 1048560 to 80 gives a gap of 80 + 1048576
      // - 1048560 = 96.
      const int32_t gap = t1 > t0 ? t1 - t0 : t1 + 0x100000 - t0;
      vutil::tracef(vutil::kChSensor, true, "[%d-%d gap]: %d", static_cast<int>(i - 1), static_cast<int>(i), gap);
      if (gap > kBigGap) {
        ++big, run = 0;
        vutil::tracef(vutil::kChSensor, true, "********* gap > %d **********", kBigGap);
      } else if (gap < kSmallGap) {
        ++small, run = 0;
        vutil::tracef(vutil::kChSensor, true, "********* gap < %d **********", kSmallGap);
      } else if (++run > maxRun) {
        maxRun = run;
      }
    }
    vutil::tracef(vutil::kChSensor, true, "%d max good run, %d big gaps, %d small gaps", maxRun, big, small);
  }
  logf(log, "processPrintData end\r\n");
  // 103 is returned whenever a buffer was given, even when no rows were found.
  return 103;
}

}  // namespace zynsvc
