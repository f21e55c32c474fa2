// The self-test of the chip: line defects with three test settings, pixel
// defects from two exposures, drift of the settings calibration and of the
// per-row offsets against what the chip stores. Whatever way it ends, the
// chip gets its real settings table, its setting and its window back.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "device.h"

namespace mxi {

namespace {

// Runs the chip self-test in a fixed order and collects the findings in sensor coordinates, then
// turns them to the caller's orientation. Line defects come first. The three test settings are
// recalibrated from a fresh settings-calibration sweep and their frames are flagged by row and
// column. Adjacent candidate columns are then retested one group position at a time with the other
// members masked. Two averaged exposures add pixel defects and further lines, and the chip's own
// records cut both down. Last, fresh calibration and row-offset measurements are subtracted from
// the stored ones.
constexpr uint32_t kMaxLines = 28;
// Limits of GroupCandidateColumns: at most 50 groups, each of at most 5 adjacent columns.
constexpr int kMaxGroups = 50;
constexpr size_t kMaxGroupSize = 5;
// Flagged pixels needed in an unbroken run for PixelDefectTest to report the whole row or column
// as a line.
constexpr int kRun = 17;

// Band levels from MeasureRowOffsets: values[i] is the mean of rows 36*i to 36*i+35 minus the
// smallest band mean, and n says how many of the 11 slots are filled.
struct RowOffsetSet {
  uint8_t n = 0;
  uint8_t values[11] = {};
};

// Sorts ascending and sets count to the vector's size; the limit checks and the result read count,
// so changes to index here are followed by this or a direct count update.
void SortList(LineList& list) {
  std::sort(list.index.begin(), list.index.end());
  list.count = static_cast<uint32_t>(list.index.size());
}

bool Contains(const LineList& list, uint32_t value) {
  return std::find(list.index.begin(), list.index.end(), value) != list.index.end();
}

// Removes from `list` every entry of `known`, keeping the order.
void RemoveKnown(LineList& list, const LineList& known) {
  std::erase_if(list.index, [&](uint32_t v) { return Contains(known, v); });
  list.count = static_cast<uint32_t>(list.index.size());
}

// Programs test setting i (0 to 2) field by field: bit 0 of first into field 0, third into 9,
// second into 1 and fourth into 8. Only the last write passes 1 as the third argument, as in the
// other write sequences here, and a failing write stops the rest.
int SelectTestSetting(int i) {
  const Setting& s = G().testSettings[i];
  int rc = WriteRegField(0, static_cast<uint32_t>(s.first & 1), 0);
  if (rc == ZX_OK) rc = WriteRegField(9, static_cast<uint32_t>(s.third), 0);
  if (rc == ZX_OK) rc = WriteRegField(1, static_cast<uint32_t>(s.second), 0);
  if (rc == ZX_OK) rc = WriteRegField(8, static_cast<uint32_t>(s.fourth), 1);
  return rc;
}

// Clears field 114 and takes field 16 from 0 to 1. RunSubTests calls it first, and ColumnGroupTest
// calls it before each masking pass.
int ResetColumnPath() {
  int rc = WriteRegField(114, 0, 0);
  if (rc == ZX_OK) rc = WriteRegField(16, 0, 0);
  if (rc == ZX_OK) rc = WriteRegField(16, 1, 1);
  return rc;
}

// Sizes the buffer to width × height and reads one raw frame of that size; callers here run it
// with the full window set.
int FullFrame(std::vector<uint8_t>& frame) {
  frame.resize(size_t{G().width} * G().height);
  return ReadRawFrame(frame.data(), G().width * G().height);
}

// Mean of each 32 x 32 tile of a mosaic grabbed with 32 temporary settings
// (register 0x00, 0x07, 0x08 values).
int MosaicMeans(const std::vector<std::array<uint8_t, 3>>& temporary, double* means) {
  std::vector<uint8_t> bytes;
  // The triples are laid end to end and written from the settings address in pieces of at most
  // kMaxPayload bytes, over the chip's real table; MeasureSettingsCalibration downloads the real
  // table again afterwards.
  for (const auto& t : temporary) bytes.insert(bytes.end(), t.begin(), t.end());
  for (size_t offset = 0; offset < bytes.size(); offset += kMaxPayload) {
    const size_t piece = std::min(kMaxPayload, bytes.size() - offset);
    const int rc = WriteSettingsPacket(static_cast<uint16_t>(MXI_SETTINGS_ADDRESS + offset),
                                       std::span<const uint8_t>(bytes.data() + offset, piece));
    if (rc != ZX_OK) return rc;
  }
  // Field 122 is written directly, not through SelectSetting, so currentSetting keeps its value.
  int rc = WriteRegField(122, 0, 1);
  if (rc != ZX_OK) return rc;
  // Room for exactly 32 tiles: GrabMosaic refuses the buffer as too small if the table counts more
  // than 32 settings.
  std::vector<uint8_t> mosaic(32 * 1024);
  if ((rc = GrabMosaic(mosaic.data(), static_cast<uint32_t>(mosaic.size()))) != ZX_OK) return rc;
  for (size_t k = 0; k < temporary.size(); ++k) {
    uint32_t sum = 0;
    // Tile k occupies bytes k*1024 to k*1024+1023; the sum stays below 1024 × 256, so it fits the
    // 32-bit total.
    for (size_t i = 0; i < 1024; ++i) sum += mosaic[k * 1024 + i];
    means[k] = sum / 1024.0;
  }
  return ZX_OK;
}

// 64 means, in two mosaics of 32, of the settings that `make(k)` gives.
template <class Make>
int SweepMeans(Make make, double* m) {
  // Half 0 fills m[0..31] from k = 0..31 and half 1 fills m[32..63] from k = 32..63; an error in
  // the first half leaves the second unwritten.
  for (int half = 0; half < 2; ++half) {
    std::vector<std::array<uint8_t, 3>> temporary;
    for (int k = 32 * half; k < 32 * half + 32; ++k) temporary.push_back(make(k));
    const int rc = MosaicMeans(temporary, m + 32 * half);
    if (rc != ZX_OK) return rc;
  }
  return ZX_OK;
}

// The first sweep holds the first byte at 15 and steps the second byte through 0 to 63; in
// DownloadSettings' layout the second byte carries fourth. The second sweep runs with fields 21
// and 15 back at the chip's values. It steps the first byte and holds the second at the midpoint
// found by the first sweep. Slopes over ±4 steps around each transition give c[0] to c[3].
int MeasureSettingsCalibrationInner(double c[4], uint32_t f21, uint32_t f15) {
  double m[64];
  int rc = SweepMeans([](int k) { return std::array<uint8_t, 3>{15, static_cast<uint8_t>(k), 7}; }, m);
  if (rc != ZX_OK) return rc;
  // lo ends as the last tile under 10 before the first tile at 245 or more, and hi is that first
  // bright tile; both must exist.
  int lo = -1, hi = -1;
  for (int k = 0; k < 64; ++k) {
    if (m[k] >= 245) {
      hi = k;
      break;
    }
    if (m[k] < 10) lo = k;
  }
  if (hi < 0 || lo < 0) return ZX_E_CALIBRATION;
  // Example: lo = 20 and hi = 30 give mid = 25, so the slope uses m[21] and m[29]; mid must lie in
  // 4..59 for both to exist.
  const int mid = (lo + hi) / 2;
  if (mid - 4 < 0 || mid + 4 > 63) return ZX_E_CALIBRATION;
  // With m[29] − m[21] = 51: 51 / 0.3125 = 163.2, times 2/255 gives 1.28, minus 1 gives s = 0.28.
  const double s = (m[mid + 4] - m[mid - 4]) / 0.3125 * (2.0 / 255) - 1;
  // s and s + 1 are divisors in the next line and below, so the values 0 and −1 are refused.
  if (s == 0 || s == -1) return ZX_E_CALIBRATION;
  const double o = (m[mid] * 2 / 255 + 2) / (s + 1) - mid * 0.0390625 - 0.9765625 + 1.171875 * s / (s + 1);
  c[0] = s;
  c[1] = o;
  if ((rc = WriteRegField(21, f21, 0)) != ZX_OK || (rc = WriteRegField(15, f15, 1)) != ZX_OK) return rc;
  rc = SweepMeans([mid](int k) { return std::array<uint8_t, 3>{static_cast<uint8_t>(k), static_cast<uint8_t>(mid), 7}; },
                  m);
  if (rc != ZX_OK) return rc;
  // k0 is the first tile whose mean falls below 128; if none does, it stays −1 and the range check
  // refuses it.
  int k0 = -1;
  for (int k = 0; k < 64; ++k)
    if (m[k] < 128) {
      k0 = k;
      break;
    }
  if (k0 - 4 < 0 || k0 + 4 > 63) return ZX_E_CALIBRATION;
  const double g = (m[k0 - 4] - m[k0 + 4]) * (2.0 / 255) / 0.625;
  c[2] = g / s;
  c[3] = -(m[k0] * 2 / 255 + 2 + k0 * 0.078125 * g - (mid * 0.0390625 + 0.9765625 + o) * (s + 1)) / s;
  return ZX_OK;
}

// The four settings-calibration values measured from two sweeps of temporary
// settings; the real table and fields 21 and 15 are back afterwards.
int MeasureSettingsCalibration(double c[4]) {
  uint32_t f21 = 0, f15 = 0;
  // The chip's fields 21 and 15 are saved before the sweeps set them to 2 and 1.
  int rc = ReadRegField(21, f21, kCached);
  if (rc == ZX_OK) rc = ReadRegField(15, f15, kRefresh);
  if (rc == ZX_OK) rc = WriteRegField(21, 2, 0);
  if (rc == ZX_OK) rc = WriteRegField(15, 1, 1);
  if (rc != ZX_OK) return rc;
  rc = MeasureSettingsCalibrationInner(c, f21, f15);
  // Fields 21 and 15 and the real table come back on every way out.
  int restore = WriteRegField(21, f21, 0);
  if (restore == ZX_OK) restore = WriteRegField(15, f15, 1);
  const Globals& g = G();
  // The sweeps overwrote the table area on the chip, so the real g.settings table is written back.
  const int download = DownloadSettings(g.settings.data(), g.settings.size());
  // A measurement error wins, then a restore error, then a download error.
  if (rc != ZX_OK) return rc;
  return restore != ZX_OK ? restore : download;
}

// Selects setting 15 and leaves it selected; SensorSelfTest reselects the saved setting at the
// end. Raises field 1 by trunc(9.85 / (c[0]·c[2])) from the stored calibration, clamped to 0..63.
// Example: c[0] = 1.2 and c[2] = 0.8 give 9.85 / 0.96 = 10.26, so field 1 goes from 20 to 30.
int MeasureRowOffsets(RowOffsetSet& set) {
  const Globals& g = G();
  int rc = SelectSetting(15);
  if (rc != ZX_OK) return rc;
  uint32_t f = 0;
  if ((rc = ReadRegField(1, f, kRefresh)) != ZX_OK) return rc;
  double c[4];
  if ((rc = ReadSettingsCalibration(c)) != ZX_OK) return rc;
  const double raise = std::trunc(9.85 / (c[0] * c[2]));
  if ((rc = WriteRegField(1, static_cast<uint32_t>(std::clamp(f + raise, 0.0, 63.0)), 1)) != ZX_OK) return rc;
  std::vector<uint8_t> frame;
  if ((rc = FullFrame(frame)) != ZX_OK) return rc;
  // 36-row bands, at most 11: a height of 360 gives 10 bands, and rows past the last whole band
  // are not used.
  const uint32_t W = g.width, n = std::min<uint32_t>(g.height / 36, 11);
  std::vector<uint32_t> rowMeans(g.height);
  for (uint32_t r = 0; r < g.height; ++r) {
    uint32_t sum = 0;
    // Two columns at each edge are left out, so each row mean divides by W − 4.
    for (uint32_t x = 2; x <= W - 3; ++x) sum += frame[size_t{r} * W + x];
    rowMeans[r] = sum / (W - 4);
  }
  for (uint32_t i = 1; i <= n; ++i) {
    uint32_t sum = 0;
    for (uint32_t r = 36 * (i - 1); r < 36 * i; ++r) sum += rowMeans[r];
    set.values[i - 1] = static_cast<uint8_t>(sum / 36);
  }
  // Subtracting the smallest band makes the levels relative, with at least one of them 0.
  const uint8_t least = *std::min_element(set.values, set.values + n);
  for (uint32_t i = 0; i < n; ++i) set.values[i] = static_cast<uint8_t>(set.values[i] - least);
  set.n = static_cast<uint8_t>(n);
  return ZX_OK;
}

}  // namespace

// Splits a sorted candidate list into isolated columns (singles) and runs of consecutive columns
// (groups). Example: {3, 7, 8, 9, 12} gives singles {3, 12} and one group {7, 8, 9}. A run longer
// than five fails at its sixth column. Both outputs are reset first, so on failure they hold a
// partial split.
int GroupCandidateColumns(const LineList& candidates, LineList& singles, std::vector<std::vector<uint32_t>>& groups) {
  groups.clear();
  singles = LineList{};
  const auto& c = candidates.index;
  for (size_t i = 0; i < c.size(); ++i) {
    const bool joinsNext = i + 1 < c.size() && c[i + 1] == c[i] + 1;
    const bool joinedPrevious = i > 0 && c[i - 1] + 1 == c[i];
    // The table holds 50 groups: any candidate after the 50th is too many.
    if (!joinedPrevious && static_cast<int>(groups.size()) >= kMaxGroups) return ZX_E_COLUMN_GROUPS;
    if (!joinsNext && !joinedPrevious) {
      singles.index.push_back(c[i]);
      continue;
    }
    if (!joinedPrevious) groups.emplace_back();
    if (groups.back().size() >= kMaxGroupSize) return ZX_E_COLUMN_GROUPS;
    groups.back().push_back(c[i]);
  }
  singles.count = static_cast<uint32_t>(singles.index.size());
  return ZX_OK;
}

namespace {

// Singles go straight into columns. A group member is confirmed only if it shows as a defect while
// it is the one unmasked member of its group. Pass k leaves position k of every group unmasked and
// masks the other members by writing each to field 36 and pulsing field 17. It then restores the
// saved fields in reverse order and takes frames with the three test settings.
int ColumnGroupTest(LineList& columns, const LineList& candidates) {
  const Globals& g = G();
  std::vector<std::vector<uint32_t>> groups;
  if (int rc = GroupCandidateColumns(candidates, columns, groups); rc != ZX_OK) return rc;
  size_t largest = 0;
  for (const auto& group : groups) largest = std::max(largest, group.size());
  std::vector<uint8_t> frame;
  // There are as many passes as the longest group has members; a group shorter than k + 1 has all
  // its members masked in pass k.
  for (size_t k = 0; k < largest; ++k) {
    int rc = ResetColumnPath();
    if (rc != ZX_OK) return rc;
    // Mask every member at another position, then bring the fields back.
    uint32_t f36 = 0, f41 = 0, f42 = 0, f45 = 0, f40 = 0;
    if ((rc = ReadRegField(36, f36, kRefresh)) || (rc = ReadRegField(41, f41, kCached)) ||
        (rc = ReadRegField(42, f42, kCached)) || (rc = ReadRegField(45, f45, kCached)) ||
        (rc = ReadRegField(40, f40, kCached)))
      return rc;
    const std::pair<int, uint32_t> mask[] = {{45, 0}, {40, 0}, {114, 0}, {79, 1}, {80, 1}, {81, 1}};
    for (size_t i = 0; i < std::size(mask); ++i)
      if ((rc = WriteRegField(mask[i].first, mask[i].second, i + 1 == std::size(mask))) != ZX_OK) return rc;
    for (const auto& group : groups)
      for (size_t pos = 0; pos < group.size(); ++pos) {
        if (pos == k) continue;
        if ((rc = WriteRegField(36, group[pos], 0)) || (rc = WriteRegField(17, 1, 0)) ||
            (rc = WriteRegField(17, 0, 1)))
          return rc;
      }
    const std::pair<int, uint32_t> unmask[] = {{79, 0},   {80, 0},   {81, 0},   {114, 1}, {40, f40},
                                               {45, f45}, {42, f42}, {41, f41}, {36, f36}};
    for (size_t i = 0; i < std::size(unmask); ++i)
      if ((rc = WriteRegField(unmask[i].first, unmask[i].second, i + 1 == std::size(unmask))) != ZX_OK) return rc;
    std::vector<uint32_t> accumulated(256, 0);
    for (int t = 0; t < 3; ++t) {
      std::vector<uint32_t> flags(256, 0), rows(360, 0);
      // Row flags are filled too but not used; only the column flags of the three settings are
      // ORed together.
      if ((rc = SelectTestSetting(t)) || (rc = FullFrame(frame)) ||
          (rc = DetectLineDefects(frame.data(), flags.data(), rows.data(), 2)) ||
          (rc = VerifyColumnRuns(frame.data(), flags.data())))
        return rc;
      for (size_t i = 0; i < flags.size(); ++i) accumulated[i] |= flags[i];
    }
    LineList found;
    ListFromFlags(found, accumulated.data(), g.width);
    // A flagged column counts only if it is member k of some group, so other flags in this pass
    // are ignored; columns stays below width − 1 entries.
    for (uint32_t column : found.index)
      for (const auto& group : groups)
        if (k < group.size() && group[k] == column && columns.index.size() < g.width - 1)
          columns.index.push_back(column);
  }
  SortList(columns);
  return ZX_OK;
}

// Mean of a raw 64 x 64 frame of the centre window after a setting change.
int CentreMean(uint32_t& mean) {
  plat::Sleep(10);
  std::vector<uint8_t> frame(64 * 64);
  const int rc = ReadRawFrame(frame.data(), 64 * 64);
  if (rc != ZX_OK) return rc;
  uint32_t sum = 0;
  for (uint8_t p : frame) sum += p;
  // Reads the 64 × 64 window that PixelDefectTest sets; the integer division rounds down.
  mean = sum / 4096;
  return ZX_OK;
}

int AveragedFrame(std::vector<uint8_t>& out) {
  std::vector<uint8_t> a, b;
  int rc = FullFrame(a);
  if (rc == ZX_OK) rc = FullFrame(b);
  if (rc != ZX_OK) return rc;
  out.resize(a.size());
  // Per-pixel mean of two frames, rounded down: 100 and 103 give 101.
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>((a[i] + b[i]) >> 1);
  return ZX_OK;
}

// Searches the centre 64 × 64 window for a dark level of field 8 and a bright level of field 1. It
// then compares two averaged full frames, A at the bright level and B nine steps lower. Interior
// pixels are flagged when A is at most 30, at least 225, or A − B is under 8. Lines with a long
// flagged run become rows and columns, and the other flagged pixels go into block.
int PixelDefectTest(PixelDefects& block, LineList& rows, LineList& columns) {
  Globals& g = G();
  const uint32_t W = g.width, H = g.height;
  const Window saved = g.window;
  // Corner of the centre window: a 256 × 360 chip gives (96, 148).
  const auto cx = static_cast<int32_t>((W - 64) / 2), cy = static_cast<int32_t>((H - 64) / 2);
  int rc = WriteRegField(9, 7, 1);
  if (!rc) rc = ProgramWindow(cx, cy, 64, 64, 1, 1);
  if (!rc) rc = WriteRegField(0, 0, 1);
  if (!rc) rc = WriteRegField(1, 63, 1);
  if (rc) return rc;
  int dark = 0;
  // Steps field 8 down from 54 and keeps the first value whose centre mean is 5 to 35; if none
  // qualifies, dark stays 0.
  for (int v = 54; v >= 1 && !dark; --v) {
    uint32_t mean = 0;
    if ((rc = WriteRegField(8, static_cast<uint32_t>(v), 1)) || (rc = CentreMean(mean))) return rc;
    if (mean >= 5 && mean <= 35) dark = v;
  }
  if (!dark) return ZX_E_DARK_SEARCH;
  if ((rc = WriteRegField(8, static_cast<uint32_t>(dark), 1)) || (rc = SetFullWindow())) return rc;
  if ((rc = WriteRegField(9, 7, 1)) || (rc = WriteRegField(8, static_cast<uint32_t>(dark), 1)) ||
      (rc = WriteRegField(0, 0, 1)) || (rc = ProgramWindow(cx, cy, 64, 64, 1, 1)))
    return rc;
  int bright = 0;
  // Steps field 1 down from 60 and takes the first value whose centre mean lies strictly between
  // 124 and 140.
  for (int v = 60; v >= 1 && !bright; --v) {
    uint32_t mean = 0;
    if ((rc = WriteRegField(1, static_cast<uint32_t>(v), 1)) || (rc = CentreMean(mean))) return rc;
    if (mean > 124 && mean < 140) bright = v;
  }
  if ((rc = SetFullWindow())) return rc;
  if (!bright) return ZX_E_BRIGHT_SEARCH;
  // The window saved at entry comes back before the two full frames are taken.
  if ((rc = RestoreWindow(saved))) return rc;
  std::vector<uint8_t> A, B;
  if ((rc = AveragedFrame(A)) || (rc = WriteRegField(1, static_cast<uint32_t>(std::max(bright - 9, 0)), 1)) ||
      (rc = AveragedFrame(B)))
    return rc;
  if (g.columnFix) {
    FixDeadColumns(A.data());
    FixDeadColumns(B.data());
  }
  std::vector<uint8_t> flagged(size_t{W} * H, 0);
  for (uint32_t y = 1; y + 1 < H; ++y)
    for (uint32_t x = 1; x + 1 < W; ++x) {
      const size_t i = size_t{y} * W + x;
      // The difference is a uint8, so B above A wraps: 130 − 135 gives 251, which is not flagged.
      // The outer border is never flagged.
      flagged[i] = A[i] <= 30 || A[i] >= 225 || static_cast<uint8_t>(A[i] - B[i]) < 8;
    }
  // Lines with 17 flagged pixels in a row.
  auto longRun = [&](uint32_t count, auto at) {
    int run = 0;
    for (uint32_t k = 1; k + 1 < count; ++k) {
      run = at(k) ? run + 1 : 0;
      if (run >= kRun) return true;
    }
    return false;
  };
  rows = LineList{};
  columns = LineList{};
  for (uint32_t x = 1; x + 1 < W; ++x)
    if (longRun(H, [&](uint32_t y) { return flagged[size_t{y} * W + x]; })) columns.index.push_back(x);
  for (uint32_t y = 1; y + 1 < H; ++y)
    if (longRun(W, [&](uint32_t x) { return flagged[size_t{y} * W + x]; })) rows.index.push_back(y);
  SortList(rows);
  SortList(columns);
  block = PixelDefects{};
  uint32_t total = 0;
  // Pixels on reported lines are skipped. total counts every other flagged pixel, but only the
  // first 49 in row order are stored, and total is capped at 0xFFFF.
  for (uint32_t y = 1; y + 1 < H; ++y) {
    if (Contains(rows, y)) continue;
    for (uint32_t x = 1; x + 1 < W; ++x) {
      if (Contains(columns, x) || !flagged[size_t{y} * W + x]) continue;
      ++total;
      if (block.count < 49) block.pixel[block.count++] = {static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
    }
  }
  block.total = static_cast<uint16_t>(std::min<uint32_t>(total, 0xFFFF));
  return ZX_OK;
}

// Runs `step` with the full window and puts the saved window back after it.
template <class Step>
int WithFullWindow(Step step) {
  const Window saved = G().window;
  int rc = SetFullWindow();
  if (rc == ZX_OK) rc = step();
  const int restore = RestoreWindow(saved);
  return rc != ZX_OK ? rc : restore;
}

// Fills work in sensor coordinates; any failure returns at once and leaves work partly filled.
int RunSubTests(ZxSensorTestResult& work) {
  Globals& g = G();
  const uint32_t W = g.width, H = g.height;
  LineList rows, columns, candidates;
  int rc = ResetColumnPath();
  if (rc != ZX_OK) return rc;

  // Line defects with the three test settings, recalibrated.
  double c[4];
  rc = WithFullWindow([&] {
    int r = MeasureSettingsCalibration(c);
    if (r != ZX_OK) return r;
    // The test settings are replaced in place by their calibrated values.
    ApplySettingsCalibration(g.testSettings.data(), g.testSettings.size(), c);
    std::vector<uint32_t> rowAcc(360, 0), columnAcc(256, 0);
    std::vector<uint8_t> frame;
    for (int t = 0; t < 3; ++t) {
      std::vector<uint32_t> rowFlags(360, 0), columnFlags(256, 0);
      if ((r = SelectTestSetting(t)) || (r = FullFrame(frame)) ||
          (r = DetectLineDefects(frame.data(), columnFlags.data(), rowFlags.data(), 3)) ||
          (r = VerifyColumnRuns(frame.data(), columnFlags.data())) || (r = VerifyRowRuns(frame.data(), rowFlags.data())))
        return r;
      // Flags from the three settings are ORed, so a line found under any of them counts.
      for (size_t i = 0; i < 360; ++i) rowAcc[i] |= rowFlags[i];
      for (size_t i = 0; i < 256; ++i) columnAcc[i] |= columnFlags[i];
    }
    ListFromFlags(rows, rowAcc.data(), H);
    ListFromFlags(candidates, columnAcc.data(), W);
    if ((r = ColumnGroupTest(columns, candidates)) != ZX_OK) return r;
    SortList(rows);
    return ZX_OK;
  });
  if (rc != ZX_OK) return rc;
  // The limit applies to the sum of rows and columns, before the chip's known lines are taken out.
  if (rows.count + columns.count > kMaxLines) return ZX_E_TOO_MANY_LINES;
  if ((rc = WriteRegField(138, 1, 1)) != ZX_OK) return rc;
  // Lines already in the chip's record are dropped, so only new ones stay.
  if ((rc = LoadLineRecord(g.badColumns, g.badRows)) != ZX_OK) return rc;
  RemoveKnown(rows, g.badRows);
  RemoveKnown(columns, g.badColumns);

  // Pixel defects from two exposures.
  PixelDefects pixels;
  LineList extraRows, extraColumns;
  if ((rc = WithFullWindow([&] { return PixelDefectTest(pixels, extraRows, extraColumns); })) != ZX_OK) return rc;
  // Lines from the pixel test are added only if not already listed.
  for (uint32_t r : extraRows.index)
    if (!Contains(rows, r)) rows.index.push_back(r);
  for (uint32_t x : extraColumns.index)
    if (!Contains(columns, x)) columns.index.push_back(x);
  SortList(rows);
  SortList(columns);
  if (rows.count + columns.count > kMaxLines) return ZX_E_TOO_MANY_LINES;
  // The new lines are downloaded, then the record is read again and its lines removed, so only
  // lines still absent from the record remain.
  if ((rc = DownloadDefectLists(columns, rows)) != ZX_OK) return rc;
  if ((rc = LoadLineRecord(g.badColumns, g.badRows)) != ZX_OK) return rc;
  RemoveKnown(rows, g.badRows);
  RemoveKnown(columns, g.badColumns);
  if ((rc = LoadPixelRecord(g.pixelDefects)) != ZX_OK) return rc;
  PixelDefects kept;
  kept.total = pixels.total;
  // Pixels already in the chip's pixel record are dropped; the total keeps the test's count.
  for (uint16_t i = 0; i < pixels.count; ++i) {
    const auto begin = g.pixelDefects.pixel.begin(), end = begin + g.pixelDefects.count;
    if (std::find(begin, end, pixels.pixel[i]) == end) kept.pixel[kept.count++] = pixels.pixel[i];
  }

  // Drift of the settings calibration, against the values read from the chip
  // at initialisation.
  double measured[4];
  if ((rc = WithFullWindow([&] { return MeasureSettingsCalibration(measured); })) != ZX_OK) return rc;
  // Each drift is the stored value minus the measured one.
  for (int i = 0; i < 4; ++i) work.settingsDrift[i] = g.calibration[i] - measured[i];

  // Drift of the per-row offsets.
  RowOffsetSet set;
  if ((rc = WithFullWindow([&] { return MeasureRowOffsets(set); })) != ZX_OK) return rc;
  std::array<int32_t, 360> measuredRows{};
  ExpandRowOffsets(set.n, set.values, measuredRows.data(), H);
  if ((rc = LoadRowOffsets()) != ZX_OK) return rc;
  // Row drift is stored minus measured for each row below both the height and 360.
  for (uint32_t r = 0; r < H && r < 360; ++r) work.rowOffsetDrift[r] = g.rowOffsets[r] - measuredRows[r];

  // The working result in sensor coordinates.
  if (rows.count > 359 || columns.count > 255) return ZX_E_TOO_MANY_LINES;
  work.badRowCount = rows.count;
  std::copy(rows.index.begin(), rows.index.end(), work.badRows);
  work.badColumnCount = columns.count;
  std::copy(columns.index.begin(), columns.index.end(), work.badColumns);
  work.pixelCount = kept.count;
  for (uint16_t i = 0; i < kept.count; ++i) work.pixels[i] = {kept.pixel[i].first, kept.pixel[i].second};
  work.pixelTotal = kept.total;
  return ZX_OK;
}

// The result turned into the caller's orientation.
int OrientResult(const ZxSensorTestResult& work, ZxSensorTestResult& out) {
  const Globals& g = G();
  const uint32_t W = g.width, H = g.height;
  // At most 28 rows and at most 28 columns are accepted.
  if (work.badRowCount >= 29 || work.badColumnCount >= 29) return ZX_E_TOO_MANY_LINES;
  std::memset(&out, 0, sizeof out);
  std::vector<uint32_t> rows(work.badRows, work.badRows + work.badRowCount);
  std::vector<uint32_t> columns(work.badColumns, work.badColumns + work.badColumnCount);
  // Mirrors an index across a dimension of n: 10 across 256 becomes 245.
  auto flip = [](std::vector<uint32_t>& v, uint32_t n) {
    for (auto& x : v) x = n - 1 - x;
  };
  std::vector<uint32_t> outRows, outColumns;
  // Orientations 1 and 3 swap rows and columns. Orientation 1 mirrors the new rows across the
  // width, and 3 mirrors the new columns across the height. Orientation 2 mirrors both in place.
  // Any other value fails with out already zeroed.
  switch (g.orientation) {
    case 0: outRows = rows; outColumns = columns; break;
    case 1: outRows = columns; flip(outRows, W); outColumns = rows; break;
    case 2: outRows = rows; flip(outRows, H); outColumns = columns; flip(outColumns, W); break;
    case 3: outRows = columns; outColumns = rows; flip(outColumns, H); break;
    default: return ZX_E_BAD_ARGUMENT;
  }
  if (outRows.size() > 359 || outColumns.size() > 255) return ZX_E_TOO_MANY_LINES;
  out.badRowCount = static_cast<uint32_t>(outRows.size());
  std::copy(outRows.begin(), outRows.end(), out.badRows);
  out.badColumnCount = static_cast<uint32_t>(outColumns.size());
  std::copy(outColumns.begin(), outColumns.end(), out.badColumns);
  out.pixelCount = work.pixelCount;
  // Pixels follow the same turn; orientation 3 takes the default branch, since other values
  // returned above.
  for (uint16_t i = 0; i < work.pixelCount && i < 49; ++i) {
    const uint16_t x = work.pixels[i].x, y = work.pixels[i].y;
    switch (g.orientation) {
      case 0: out.pixels[i] = {x, y}; break;
      case 1: out.pixels[i] = {y, static_cast<uint16_t>(W - 1 - x)}; break;
      case 2: out.pixels[i] = {static_cast<uint16_t>(W - 1 - x), static_cast<uint16_t>(H - 1 - y)}; break;
      default: out.pixels[i] = {static_cast<uint16_t>(H - 1 - y), x}; break;
    }
  }
  out.pixelTotal = work.pixelTotal;
  std::memcpy(out.settingsDrift, work.settingsDrift, sizeof out.settingsDrift);
  std::memcpy(out.rowOffsetDrift, work.rowOffsetDrift, sizeof out.rowOffsetDrift);
  return ZX_OK;
}

}  // namespace

// Saves the current setting and window and runs the tests into a zeroed heap copy. result is
// written only when the tests and every restore succeed; on any failure it is left as it was.
int SensorSelfTest(ZxSensorTestResult& result) {
  Globals& g = G();
  const int setting = g.currentSetting;
  const Window window = g.window;
  auto work = std::make_unique<ZxSensorTestResult>();
  std::memset(work.get(), 0, sizeof *work);
  const int rc = RunSubTests(*work);
  // The chip's settings and window come back on every way out.
  int restore = DownloadSettings(g.settings.data(), g.settings.size());
  if (restore == ZX_OK) restore = SelectSetting(setting);
  if (restore == ZX_OK) restore = RestoreWindow(window);
  // A test error wins over a restore error.
  if (rc != ZX_OK) return rc;
  if (restore != ZX_OK) return restore;
  return OrientResult(*work, result);
}

}  // namespace mxi
