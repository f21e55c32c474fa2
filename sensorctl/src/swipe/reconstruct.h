// Swipe image reconstruction: raw lines and their rate records to output lines.
#pragma once

#include <cstdint>

#include "swipe/params.h"

namespace swipe {

struct ReconstructOptions {
  int sensor = 0;    // SENSOR: frame-distance table
  bool predict = true;
  bool negaposi = false;
  bool debug = false;     // debug files in the current directory
  bool logStages = false; // DEBUG_IR log
};

struct BinTables {
  int32_t cnt[26] = {};
  int32_t pos[26] = {};
};

// Per-call scratch (about 0.6 MB): callers keep one and reuse it.
struct ReconstructWork {
  uint8_t raw[kMaxRawLines * kLineWidth];
  uint8_t rates[kMaxRawLines * kRateBytes];
  uint8_t rateLine[kMaxRawLines];
  uint8_t filtered[kMaxRawLines];
};

// `lines` raw lines of 240 bytes with `rateRecords` records of 26 bytes. Only
// lines that have a rate record are used, at most 2,000. `out` holds 400 x 240
// bytes; returns the output line count (also in *outLines).
int ReconstructImage(const uint8_t* lines, int lineCount, const uint8_t* rates, int rateRecords, uint8_t* out,
                     int* outLines, BinTables* bins, const ReconstructOptions& options, ReconstructWork& work);

// The rate bin of each line (stages claer_white, get_rate_line), before filtering;
// `rates` are changed in place. Exposed for tests.
void RateLine(uint8_t* rates, int n, uint8_t* rateLine);

}  // namespace swipe
