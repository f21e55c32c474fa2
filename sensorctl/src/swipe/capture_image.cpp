// The image of a finished raw capture: reconstruction from the raw lines and
// rate records, the raw lines themselves, or the sensor's own image.
#include <algorithm>
#include <cstring>

#include "swipe/capture.h"
#include "swipe/image_writer.h"
#include "swipe/params.h"
#include "swipe/state.h"

namespace swipe {
namespace {

// Fills table slot `kind` for every data kind the API defines. A slot whose query fails is freed
// and emptied, so later readers and ReleaseTable see data only where the query succeeded. Every
// FetchTable is paired with a ReleaseTable before the record is used again.
void FetchTable(SwipeState& s) {
  for (int kind = 0; kind < ZYN_DATA_KINDS; ++kind) {
    DataEntry& e = s.table[kind];
    e = DataEntry{};
    e.kind = static_cast<uint32_t>(kind);
    e.result = zynGetFingerprintData(&s.record, kind, &e.data, &e.size, &e.extra);
    if (e.result != ZYN_SUCCESS) {
      if (e.data) zynFreeFingerprintData(e.data);
      e.data = nullptr;
      e.size = 0;
    }
  }
}

void ReleaseTable(SwipeState& s) {
  for (DataEntry& e : s.table) {
    if (e.data) zynFreeFingerprintData(e.data);
    e.data = nullptr;
  }
}

void ReportImage(SwipeState& s, int code, const void* data) {
  if (s.captureCallback) s.captureCallback(code, data);
}

// Slot 0 is read as the raw lines and slot 1 as the rate records. The raw line count is capped at
// 1<<20 so that it fits an int.
int ReconstructAndWrite(SwipeState& s, SensorImage* image) {
  const DataEntry& raw = s.table[0];
  const DataEntry& rates = s.table[1];
  const int rawLines = raw.data ? static_cast<int>(std::min<uint32_t>(raw.size, 1u << 20)) : 0;
  bool written = false;
  if (rawLines < kMinRawLines) {
    // Too few raw lines: nothing is reconstructed. The short bit is set only when at least one
    // line came back.
    s.record.swipeStatus = kStatusNoTopBins | (rawLines >= 1 ? kStatusShort : 0);
    s.record.lineCount = s.record.rawLineCount = 0;
  } else {
    // The reconstruction takes at most kMaxRawLines; the record and the status
    // speak of the lines it took.
    const int n = std::min(rawLines, kMaxRawLines);
    // A trailing partial rate record is dropped by the integer division.
    const int rateRecords = rates.data ? static_cast<int>(rates.size / kRateBytes) : 0;
    BinTables bins;
    int outLines = 0;
    ReconstructImage(static_cast<const uint8_t*>(raw.data), n, static_cast<const uint8_t*>(rates.data), rateRecords,
                     s.out, &outLines, &bins, s.settings.Reconstruct(), s.reconstruct);
    if (outLines <= kMinOutLines) {
      s.record.swipeStatus = kStatusNoTopBins | kStatusShort;
      s.record.lineCount = s.record.rawLineCount = 0;
    } else {
      s.record.rawLineCount = static_cast<uint32_t>(n);
      s.record.lineCount = static_cast<uint32_t>(outLines);
      uint32_t status = SwipeStatusBits(n, outLines, bins.cnt);
      // A check result of -1 adds the pause bit on top of the computed status bits.
      if (s.settings.swipeChk == 1 && SwipeCheck(s.out, outLines, s.settings.Check(), s.check) == -1)
        status |= kStatusPause;
      s.record.swipeStatus = status;
      // The record and status are updated even when no image is written; in that case the caller
      // gets ZYN_CAPTURE_PENDING.
      if (outLines > kShowOutLines && image) {
        WriteReconstructedImage(s.out, outLines, image);
        written = true;
      }
    }
  }
  // Code 4 reports the record on every path, whether or not an image was written.
  ReportImage(s, 4, &s.record);
  return written ? 0 : ZYN_CAPTURE_PENDING;
}

}  // namespace

// Sums bins 0–4, 15–25 and 19–25. Too fast means more than four raw lines per output line after
// discounting a third of the low bins. For example, 500 raw lines, low 30 and 100 output lines
// give 490 > 400. The check is skipped when raw lines are fewer than output lines.
uint32_t SwipeStatusBits(int rawLines, int outLines, const int32_t cnt[26]) {
  uint32_t status = 0;
  int low = 0, high15 = 0, high19 = 0;
  for (int k = 0; k <= 4; ++k) low += cnt[k];
  for (int k = 15; k <= 25; ++k) high15 += cnt[k];
  for (int k = 19; k <= 25; ++k) high19 += cnt[k];
  if (rawLines < outLines) status |= kStatusFewRaw;
  if (outLines < kShortOutLines || (rawLines >= 1 && rawLines < kMinRawLines) || outLines <= kMinOutLines)
    status |= kStatusShort;
  if (!(status & kStatusFewRaw) && rawLines - low / 3 > 4 * outLines) status |= kStatusTooFast;
  if (high15 == 0) status |= kStatusNoHighBins;
  if (high19 == 0 || rawLines < kMinRawLines || outLines <= kMinOutLines) status |= kStatusNoTopBins;
  return status;
}

// Bits 0x02 and 0x04 together select reconstruction, which is the only path that can return
// ZYN_CAPTURE_PENDING. Bit 0x01 alone takes the raw lines, capped at the record's line count.
// Otherwise the sensor's own image in the record is written.
int BuildCapturedImage(SensorImage* image) {
  SwipeState& s = State();
  const int mode = s.captureMode;
  if ((mode & 0x02) && (mode & 0x04)) {
    FetchTable(s);
    const int result = ReconstructAndWrite(s, image);
    ReleaseTable(s);
    return result;
  }
  if (mode & 0x01) {
    FetchTable(s);
    const DataEntry& raw = s.table[0];
    const int lines = raw.data ? static_cast<int>(std::min(raw.size, s.record.lineCount)) : 0;
    if (image) WriteLinesFromTop(static_cast<const uint8_t*>(raw.data), lines, kLineWidth, false, image);
    ReleaseTable(s);
    return 0;
  }
  if (image) {
    const int width = s.record.lineWidth == 200 ? 200 : kLineWidth;
    WriteLinesFromTop(s.record.image, static_cast<int>(s.record.lineCount), width, false, image);
  }
  return 0;
}

}  // namespace swipe
