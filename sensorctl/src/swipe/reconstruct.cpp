/*
 * Turns raw swipe lines and their 26-byte rate records into at most 400 evenly spaced output
 * lines. Each line's record is smoothed and sorted, and the bin after its largest drop becomes the
 * line's rate. The rate sequence is median filtered four times, sorted descending and counted into
 * per-bin tables, which AvgPosInfo may even out. ImageMapping then spreads each bin's raw lines
 * over that bin's frame distance by linear interpolation and can add predicted lines after them.
 * All stages work on copies in ReconstructWork; only RateLine changes its caller's buffer.
 */
#include "swipe/reconstruct.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "swipe/debug_files.h"

namespace swipe {
namespace {

// claer_white: cut rises inside a record, then even out neighbouring records.
void ClearWhite(uint8_t* rates, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t* r = rates + static_cast<size_t>(i) * kRateBytes;
    // This pass compares with the already cut byte, so 10, 60, 65 becomes 10, 10, 10; byte 0 is
    // never changed in either pass.
    for (int j = 1; j < kRateBytes; ++j)
      if (r[j] - r[j - 1] > kWhiteRiseLimit) r[j] = r[j - 1];
  }
  // Line i is averaged with line i + 1, which is still unchanged at that point, so 100 against 60
  // becomes 80.
  for (int i = 0; i + 1 < n; ++i) {
    uint8_t* a = rates + static_cast<size_t>(i) * kRateBytes;
    const uint8_t* b = a + kRateBytes;
    for (int j = 1; j < kRateBytes; ++j)
      if (std::abs(a[j] - b[j]) > kWhiteNeighbourLimit) a[j] = static_cast<uint8_t>((a[j] + b[j]) / 2);
  }
}

// get_rate_line: per line the bin after which its sorted record drops most.
void GetRateLine(uint8_t* rates, int n, uint8_t* rateLine) {
  int previous = 0;  // a first line without a drop takes bin 0
  for (int i = 0; i < n; ++i) {
    uint8_t* r = rates + static_cast<size_t>(i) * kRateBytes;
    // The sort is in place, so the rate bytes are left sorted; bins run from 0 to 24 because k + 1
    // reaches the last byte at 25.
    std::sort(r, r + kRateBytes, std::greater<>());
    // Later lines search from three bins below the previous line's bin. The strict comparison
    // keeps the first of equal drops, and with no positive drop the previous bin is kept.
    const int first = i < kFirstLinesSearch ? kFirstSearchBin : std::max(previous - 3, 0);
    int best = 0, bin = previous;
    for (int k = first; k < kBins; ++k) {
      const int drop = r[k] - r[k + 1];
      if (drop > best) {
        best = drop;
        bin = k;
      }
    }
    rateLine[i] = static_cast<uint8_t>(bin);
    previous = bin;
  }
}

// MedianFilterLine with half-width 3; the ends copy the nearest inner values.
void MedianFilterLine(const uint8_t* in, uint8_t* out, int n) {
  for (int j = 0; j < n; ++j) {
    // With n below 7 every position takes an end case. Position 0 takes in[3] when n exceeds 3,
    // and the last position takes in[n - 4].
    if (j >= kMedianHalf && j + kMedianHalf < n) {
      uint8_t window[2 * kMedianHalf + 1];
      std::copy(in + j - kMedianHalf, in + j + kMedianHalf + 1, window);
      std::nth_element(window, window + kMedianHalf, window + 2 * kMedianHalf + 1);
      out[j] = window[kMedianHalf];
    } else if (j < kMedianHalf) {
      out[j] = in[std::min(j + kMedianHalf, n - 1)];
    } else {
      out[j] = in[std::max(j - kMedianHalf, 0)];
    }
  }
}

void GetPosInfo(const uint8_t* rateLine, int n, BinTables& b) {
  std::fill(std::begin(b.cnt), std::end(b.cnt), 0);
  // cnt[25] stays 0 since bins end at 24.
  for (int i = 0; i < n; ++i) ++b.cnt[rateLine[i]];
  b.pos[25] = 0;
  // pos[k] counts the lines with a bin above k, which in the descending sort is the index of the
  // first line of bin k. Bins 5, 5, 3 give pos[5] = 0, pos[4] = pos[3] = 2 and pos[2] = 3.
  for (int k = 25; k >= 1; --k) b.pos[k - 1] = b.pos[k] + b.cnt[k];
}

void AvgPosInfo(int n, BinTables& b) {
  // Any bin from 2 up holding more than 40 lines leaves the tables as they are.
  for (int k = 2; k <= 25; ++k)
    if (b.cnt[k] > kAverageCountLimit) return;
  int top = 0;
  // The first bin from the top with lines and pos 0 is the highest bin present. Only cnt of bins 1
  // to top - 2 and pos of bins 0 to top - 3 are rewritten.
  for (int k = 25; k >= 1 && !top; --k)
    if (b.pos[k] == 0 && b.cnt[k] > 0) top = k;
  if (!top) return;
  const int u = top - 2;
  int smoothed[26] = {};
  for (int j = 1; j <= u; ++j)
    smoothed[j] = j <= 2 ? b.cnt[j] : (b.cnt[j - 1] + b.cnt[j] + b.cnt[j + 1]) / 3;
  for (int j = u; j >= 1; --j) {
    const int c = smoothed[j];
    // Positions are rebuilt downward from pos[u], and a count that would pass n is cut so pos
    // never exceeds n.
    if (c + b.pos[j] < n) {
      b.cnt[j] = c;
      b.pos[j - 1] = b.pos[j] + c;
    } else {
      b.cnt[j] = std::max(n - b.pos[j], 0);
      b.pos[j - 1] = n;
    }
  }
}

void WriteBinTable(const char* path, const BinTables& b) {
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  std::fprintf(f, "#\tpos\tcnt\n");
  for (int k = 0; k < 26; ++k) std::fprintf(f, "%d\tfrm_pos = %d\tfrm_cnt=%d\n", k, b.pos[k], b.cnt[k]);
  std::fclose(f);
}

// One output line between raw lines `line` and `line + 1` at weight f of dis;
// the line after the last stands in as the last line itself.
void Interpolate(const uint8_t* raw, int n, int line, int f, int dis, uint8_t* out) {
  // Clamping keeps an index past the end on the last line; the caller's n is at least 1.
  line = std::clamp(line, 0, n - 1);
  const uint8_t* a = raw + static_cast<size_t>(line) * kLineWidth;
  const uint8_t* b = line + 1 < n ? a + kLineWidth : a;
  // f = 0 gives line a exactly; with dis 14 and f 7, each byte is the mean of the two lines.
  for (int c = 0; c < kLineWidth; ++c) out[c] = static_cast<uint8_t>((b[c] * f + a[c] * (dis - f)) / dis);
}

// b is taken by value, so the prediction's change to cnt does not reach the caller's tables.
int ImageMapping(const uint8_t* raw, int n, BinTables b, const ReconstructOptions& options, uint8_t* out) {
  const int* dis = kFrameDistance[options.sensor == 0 ? 0 : 1];
  // predictFrame is the lowest bin with lines when that bin is above 1, otherwise 2, so p - 2
  // below is never negative.
  int predictFrame = 2;
  if (options.predict) {
    for (int k = 0; k < kBins; ++k) {
      if (b.cnt[k] > 0) {
        if (k > 1) predictFrame = k;
        break;
      }
    }
  }
  FILE* log = options.debug ? std::fopen("image_mapping.txt", "w") : nullptr;
  if (log) std::fprintf(log, "PREDICTFRAME=%d Height=%d\n", predictFrame, n);
  int total = 0;
  for (int k = kBins - 1; k >= predictFrame; --k) {
    if (b.pos[k] == 0 || b.cnt[k] == 0) continue;
    // AvgPosInfo can raise pos to n, and such a bin has no raw lines left.
    if (b.pos[k] >= n) break;
    if (log) std::fprintf(log, "++ [%d] frm_cnt=%d frm_dis=%d\n", k, b.cnt[k], dis[k]);
    for (int s = 0; s < dis[k] && total < kMaxOutLines; ++s) {
      // Bin k's cnt[k] raw lines are spread over dis[k] output lines. cnt 28 with dis 14 steps two
      // raw lines at f 0, while cnt 7 with dis 14 gives f 7 on every other output line, halfway
      // between two raw lines.
      const int t = b.cnt[k] * s;
      const int line = b.pos[k] + t / dis[k];
      const int f = t % dis[k];
      Interpolate(raw, n, line, f, dis[k], out + static_cast<size_t>(total) * kLineWidth);
      if (log)
        std::fprintf(log, "%d\t%d\t(%d:%d)\t%d  offset=%d raw_offset=%d\n", total, line, f, dis[k] - f, total,
                     total * kLineWidth, line * kLineWidth);
      ++total;
    }
  }
  int predicted = 0;
  if (options.predict) {
    const int p = predictFrame;
    // Bin p - 2 is folded into bin p - 1; the merged count matters only when 300 or more lines are
    // already out.
    b.cnt[p - 1] += b.cnt[p - 2];
    int length;
    if (total < 300) {
      // With sensor 0 and p = 2, length is 13 + 14 + 8 = 35, and for total 200 it grows by (300 -
      // 35 - 200) / 3 = 21 to 56.
      length = dis[p - 2] + dis[p - 1] + 8;
      if (length + total < 300) length += (300 - length - total) / 3;
    } else {
      length = b.cnt[p - 1] / 3 + 8;
    }
    if (log) std::fprintf(log, "PREDICT ++ loop(%d) frm_cnt=%d frm_dis=%d\n", length, b.cnt[p], dis[p]);
    for (int s = 0; s < length; ++s) {
      const int t = b.cnt[p] * s;
      // Predicted lines start at pos[p - 1] and step with bin p's count and distance. They stop
      // once the raw lines run out or the output reaches 384 lines.
      const int line = b.pos[p - 1] + t / dis[p];
      const int f = t % dis[p];
      const int index = total + predicted;
      if (line >= n || index >= kPredictStopLines) break;
      Interpolate(raw, n, line, f, dis[p], out + static_cast<size_t>(index) * kLineWidth);
      if (log)
        std::fprintf(log, "%d\t%d\t(%d:%d)\t%d_ offset=%d raw_offset=%d\n", index, line, f, dis[p] - f, index,
                     index * kLineWidth, line * kLineWidth);
      ++predicted;
    }
  }
  if (log) std::fclose(log);
  return total + predicted;
}

// "RawImage.bmp": one 32-byte row per line, the 26 rate bytes then six 255.
void WriteRateBmp(const char* path, const uint8_t* rates, int n) {
  std::vector<uint8_t> rows(static_cast<size_t>(n) * 32, 255);
  for (int i = 0; i < n; ++i) std::memcpy(&rows[static_cast<size_t>(i) * 32], rates + static_cast<size_t>(i) * kRateBytes, kRateBytes);
  WriteGreyBmp(path, rows.data(), 32, n);
}

}  // namespace

void RateLine(uint8_t* rates, int n, uint8_t* rateLine) {
  ClearWhite(rates, n);
  GetRateLine(rates, n, rateLine);
}

int ReconstructImage(const uint8_t* lines, int lineCount, const uint8_t* rates, int rateRecords, uint8_t* out,
                     int* outLines, BinTables* bins, const ReconstructOptions& options, ReconstructWork& work) {
  const bool log = options.logStages;
  LogMessage(log, "SWIPECTL(IR):Start Imager Reconstruction");
  // Only lines that have a rate record are used. A null pointer gives 0 lines, and the zeroed
  // tables are then still copied to *bins.
  int n = std::clamp(std::min(lineCount, rateRecords), 0, kMaxRawLines);
  if (!lines || !rates || !out) n = 0;
  BinTables b;
  int produced = 0;
  if (n > 0) {
    std::memcpy(work.raw, lines, static_cast<size_t>(n) * kLineWidth);
    std::memcpy(work.rates, rates, static_cast<size_t>(n) * kRateBytes);
    if (options.negaposi) {
      // 254 - v maps 0 to 254 and 254 to 0.
      for (size_t i = 0; i < static_cast<size_t>(n) * kLineWidth; ++i) work.raw[i] = static_cast<uint8_t>(254 - work.raw[i]);
      for (size_t i = 0; i < static_cast<size_t>(n) * kRateBytes; ++i) work.rates[i] = static_cast<uint8_t>(254 - work.rates[i]);
    }
    if (options.debug) {
      WriteRateBmp("RawImage.bmp", work.rates, n);
      WriteGreyBmp("fpdata_0_raw_image.bmp", work.raw, kLineWidth, n);
      WriteRawFile("fpdata_1_rate_data.raw", work.rates, kRateBytes, n);
      WriteTextTable("fpdata_1_rate_data.txt", work.rates, kRateBytes, n);
    }
    ClearWhite(work.rates, n);
    LogMessage(log, "SWIPECTL(IR):  claer_white()");
    if (options.debug) {
      WriteRawFile("fpdata_1_rate_data_1.raw", work.rates, kRateBytes, n);
      WriteRateBmp("RawImage1.bmp", work.rates, n);
    }
    GetRateLine(work.rates, n, work.rateLine);
    LogMessage(log, "SWIPECTL(IR):  get_rate_line()");
    if (options.debug) WriteTextTable("fpdata_2_rate_data.txt", work.rates, kRateBytes, n);
    for (int pass = 0; pass < kMedianPasses; ++pass) {
      MedianFilterLine(work.rateLine, work.filtered, n);
      std::memcpy(work.rateLine, work.filtered, static_cast<size_t>(n));
      if (pass == 2 && options.debug) WriteTextTable("rate_line.txt", work.rateLine, 1, n);
    }
    // The sort drops which line had which bin, so from here only the counts per bin matter.
    // ImageMapping gives the first cnt[24] raw lines the spacing of bin 24, the next ones that of
    // bin 23, and so on.
    std::sort(work.rateLine, work.rateLine + n, std::greater<>());
    if (options.debug) WriteTextTable("rate_line_m.txt", work.rateLine, 1, n);
    GetPosInfo(work.rateLine, n, b);
    LogMessage(log, "SWIPECTL(IR):  get_pos_info()");
    if (options.debug) WriteBinTable("frm_info.txt", b);
    AvgPosInfo(n, b);
    LogMessage(log, "SWIPECTL(IR):  avg_pos_info()");
    if (options.debug) WriteBinTable("frm_info_avg.txt", b);
    produced = ImageMapping(work.raw, n, b, options, out);
    LogMessage(log, "SWIPECTL(IR):  image_mapping()");
    if (options.debug) WriteGreyBmp("out_img.bmp", out, kLineWidth, produced);
  }
  if (outLines) *outLines = produced;
  if (bins) *bins = b;
  LogMessage(log, "SWIPECTL(IR):End Image Reconstruction");
  return produced;
}

}  // namespace swipe
