// The capture window (caller orientation to sensor coordinates, the chip's
// window command), the grey table, and the grab engine: a full frame, its
// line defects found and repaired, the known defects repaired, finger
// presence, and the image turned into the caller's orientation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "capdev/analysis.h"
#include "device.h"

namespace mxi {

int MapUserWindow(int32_t x, int32_t y, int32_t cols, int32_t rows, int32_t xstep, int32_t ystep, int32_t out[6]) {
  const auto W = static_cast<int64_t>(G().width), H = static_cast<int64_t>(G().height);
  // Computed wide: a corner that does not fit lies outside the sensor anyway.
  const int64_t X = x, Y = y, C = cols, R = rows, XS = xstep, YS = ystep;
  std::array<int64_t, 6> wide;
  switch (G().orientation) {
    case 0: wide = {X, Y, C, R, XS, YS}; break;
    case 1: wide = {W - (Y + R), X, R, C, YS, XS}; break;
    case 2: wide = {W - (X + C), H - (Y + R), C, R, XS, YS}; break;
    case 3: wide = {Y, H - (X + C), R, C, YS, XS}; break;
    default: return ZX_E_BAD_ARGUMENT;
  }
  for (int i = 0; i < 6; ++i) {
    if (wide[i] < INT32_MIN || wide[i] > INT32_MAX) return ZX_E_BAD_ARGUMENT;
    out[i] = static_cast<int32_t>(wide[i]);
  }
  return ZX_OK;
}

int ProgramWindow(int32_t x, int32_t y, int32_t cols, int32_t rows, int32_t xstep, int32_t ystep) {
  Globals& g = G();
  const auto W = static_cast<int64_t>(g.width), H = static_cast<int64_t>(g.height);
  const bool ok = x >= 0 && y >= 0 && cols >= 1 && rows >= 1 && xstep >= 1 && ystep >= 1 && x < W && y < H &&
                  cols <= W && rows <= H && int64_t{x} + cols <= W && int64_t{y} + rows <= H && xstep <= cols &&
                  ystep <= rows && cols % xstep == 0 && rows % ystep == 0 &&
                  (int64_t{cols / xstep} * (rows / ystep)) % 64 == 0;
  if (!ok) return ZX_E_BAD_ARGUMENT;
  Window w;
  w.x0 = static_cast<uint32_t>(x);
  w.x1 = static_cast<uint32_t>(x + cols - xstep);
  w.y0 = static_cast<uint32_t>(y);
  w.y1 = static_cast<uint32_t>(y + rows - ystep);
  w.rows = static_cast<uint32_t>(rows / ystep);
  w.cols = static_cast<uint32_t>(cols / xstep);
  w.xstep = static_cast<uint32_t>(xstep);
  w.ystep = static_cast<uint32_t>(ystep);
  // The window is taken before it is sent; a latched device loss sends nothing.
  g.window = w;
  if (g.deviceLost) return ZX_E_DEVICE_LOST;
  const uint8_t block[10] = {static_cast<uint8_t>(w.x0),       0, static_cast<uint8_t>(w.x1), 0,
                             static_cast<uint8_t>(xstep),      static_cast<uint8_t>(w.y0),
                             static_cast<uint8_t>(w.y0 >> 8),  static_cast<uint8_t>(w.y1),
                             static_cast<uint8_t>(w.y1 >> 8),  static_cast<uint8_t>(ystep)};
  std::lock_guard lock(g.registerLock);
  return MapDeviceLost(SendChipCommand(kOpSetWindow, 0, block, nullptr));
}

int SetFullWindow() {
  return ProgramWindow(0, 0, static_cast<int32_t>(G().width), static_cast<int32_t>(G().height), 1, 1);
}

int RestoreWindow(const Window& w) {
  return ProgramWindow(static_cast<int32_t>(w.x0), static_cast<int32_t>(w.y0), static_cast<int32_t>(w.cols * w.xstep),
                       static_cast<int32_t>(w.rows * w.ystep), static_cast<int32_t>(w.xstep),
                       static_cast<int32_t>(w.ystep));
}

bool IsFullWindow() {
  const Globals& g = G();
  const Window& w = g.window;
  return w.x0 == 0 && w.y0 == 0 && w.x1 == g.width - 1 && w.y1 == g.height - 1 && w.xstep == 1 && w.ystep == 1;
}

namespace {

// Where pixel i of the sensor-layout window goes in the caller's layout.
bool OrientIndex(uint32_t i, uint32_t size, uint32_t& out) {
  const Window& w = G().window;
  const uint32_t u = i % w.cols, v = i / w.cols;
  switch (G().orientation) {
    case 0: out = i; return true;
    case 1: out = (w.cols - 1 - u) * w.rows + v; return true;
    case 2: out = size - 1 - i; return true;
    case 3: out = u * w.rows + (w.rows - 1 - v); return true;
    default: return false;
  }
}

}  // namespace

namespace {

// Sensor layout to caller layout (out) or back (in).
int Orient(uint8_t* dst, const uint8_t* src, uint32_t size, bool out) {
  if (G().orientation < 0 || G().orientation > 3) return ZX_E_BAD_ARGUMENT;
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t j = 0;
    OrientIndex(i, size, j);
    if (j >= size) continue;
    if (out) dst[j] = src[i];
    else dst[i] = src[j];
  }
  return ZX_OK;
}

}  // namespace

int OrientImageOut(uint8_t* dst, const uint8_t* src, uint32_t size) { return Orient(dst, src, size, true); }

int OrientImageIn(uint8_t* dst, const uint8_t* src, uint32_t size) { return Orient(dst, src, size, false); }

void BuildGreyTable(int a, int b, int c) {
  for (int i = 0; i < 256; ++i) {
    const int d = c - i;
    const int t = d > 0 ? -(a * d) : -(b * d);
    G().grey[i] = static_cast<uint8_t>(std::clamp(t / 32 + c, 1, 254));
  }
}

void ApplyGreyTable(uint8_t* image, size_t size) {
  const auto& table = G().grey;
  for (size_t i = 0; i < size; ++i) image[i] = table[image[i]];
}

int ReadRawFrame(uint8_t* buffer, uint32_t size) {
  Globals& g = G();
  int rc = CheckDeviceLost();
  if (rc != ZX_OK) return rc;
  std::lock_guard lock(g.registerLock);
  if (!g.connected) return ZX_E_NOT_READY;
  return MapDeviceLost(ReadFrame(buffer, size, g.chipRevision >= 24 ? 2 : 0));
}

int FingerPresence(const uint8_t* image, uint32_t rows, uint32_t cols) {
  std::vector<uint8_t> copy(image, image + size_t{rows} * cols);
  minuReadConfig(nullptr);
  if (qualityReadConfig(nullptr) != 0) return kAllocFailed;
  const int s = qualityScore(copy.data(), static_cast<int>(rows), static_cast<int>(cols));
  return s > 30 ? ZX_OK : ZX_E_NO_FINGER;
}

namespace {

// The lines of one kind in the full frame: columns (each H pixels, W of
// them) or rows (each W pixels, H of them), with the window's bounds.
struct Lines {
  uint8_t* frame;
  const uint32_t* flags;
  size_t lineStride;   // from one line to the next
  size_t pixelStride;  // from one pixel of a line to the next
  int count;           // number of lines
  uint32_t length;     // pixels per line
  int first, last;     // the window's first and last line

  uint8_t& at(int line, uint32_t k) const { return frame[static_cast<size_t>(line) * lineStride + k * pixelStride]; }
  // Repairs act on lines strictly after the window's first and at most its last.
  bool inside(int line) const { return line > first && line <= last && line < count; }

  void Average(int line, int a, int b) const {
    for (uint32_t k = 0; k < length; ++k) at(line, k) = static_cast<uint8_t>((at(a, k) + at(b, k)) / 2);
  }

  // Line `line` extrapolated from its two nearest unflagged neighbours,
  // searching first before it (never taking line 0) or after it.
  void Extrapolate(int line, bool beforeFirst) const {
    int found[2];
    int n = 0;
    auto search = [&](bool before) {
      if (before) {
        for (int k = line - 1; k >= 1 && n < 2; --k)
          if (!flags[k]) found[n++] = k;
      } else {
        for (int k = line + 1; k < count && n < 2; ++k)
          if (!flags[k]) found[n++] = k;
      }
    };
    search(beforeFirst);
    if (n < 2) search(!beforeFirst);
    if (n < 2) return;
    for (uint32_t k = 0; k < length; ++k)
      at(line, k) = static_cast<uint8_t>(std::clamp(2 * at(found[0], k) - at(found[1], k), 1, 253));
  }

  // A run of w flagged lines from c.
  void RepairRun(int c, int w) const {
    switch (w) {
      case 1:
        if (inside(c) && c + 1 < count) Average(c, c - 1, c + 1);
        break;
      case 2:
        if (inside(c)) Extrapolate(c, true);
        if (inside(c + 1)) Extrapolate(c + 1, false);
        break;
      case 3:
        if (inside(c)) Extrapolate(c, true);
        if (inside(c + 2)) Extrapolate(c + 2, false);
        if (inside(c + 1)) Average(c + 1, c, c + 2);
        break;
      case 4:
        if (inside(c)) Extrapolate(c, true);
        if (inside(c + 3)) Extrapolate(c + 3, false);
        if (inside(c + 1)) Average(c + 1, c, c - 1);
        if (inside(c + 2)) Average(c + 2, c + 1, c + 3);
        break;
      default:
        break;
    }
  }

  struct Run {
    const Lines* lines;
    int start, length;
  };

  // Runs of at least two flagged lines.
  void CollectRuns(std::vector<Run>& runs) const {
    ForEachRun(flags, count, [&](int start, int length) {
      if (length >= 2) runs.push_back({this, start, length});
      return true;
    });
  }
};

}  // namespace

void RepairLines(uint8_t* frame, const uint32_t* columnFlags, const uint32_t* rowFlags) {
  // The frame is the whole sensor, and so are the lists: a line is repaired
  // wherever the caller's window begins.
  const Globals& g = G();
  const auto W = static_cast<int>(g.width), H = static_cast<int>(g.height);
  const Lines columns{frame, columnFlags, 1, g.width, W, g.height, 0, W - 1};
  const Lines rows{frame, rowFlags, g.width, 1, H, g.width, 0, H - 1};
  std::vector<Lines::Run> runs;
  columns.CollectRuns(runs);
  rows.CollectRuns(runs);
  for (const Lines* lines : {&columns, &rows})
    for (int c = 1; c < lines->count; ++c)
      if (lines->flags[c]) lines->RepairRun(c, 1);
  for (size_t i = 0; i < runs.size() && i < 50; ++i) runs[i].lines->RepairRun(runs[i].start, runs[i].length);
}

void FixDeadColumns(uint8_t* image) {
  const Globals& g = G();
  const Window& w = g.window;
  const uint32_t cols = w.cols;
  std::vector<uint32_t> dead = {47, 99, 151};
  if (g.width > 208) dead.push_back(203);
  for (uint32_t X : dead) {
    if (X < w.x0 || (X - w.x0) % w.xstep != 0 || X > w.x0 + (cols - 1) * w.xstep) continue;
    const uint32_t c = (X - w.x0) / w.xstep;
    for (uint32_t r = 0; r < w.rows; ++r) {
      uint8_t* row = image + size_t{r} * cols;
      if (c > 0 && c + 1 < cols) row[c] = static_cast<uint8_t>((row[c - 1] + row[c + 1]) / 2);
      else if (c > 0) row[c] = row[c - 1];
      else if (c + 1 < cols) row[c] = row[c + 1];
    }
  }
}

void RepairKnownRows(uint8_t* image) {
  const Globals& g = G();
  const Window& w = g.window;
  for (uint32_t i = 0; i < g.badRows.count; ++i) {
    const uint32_t Y = g.badRows.index[i];
    if (!(w.y0 < Y && Y < w.y1)) continue;
    // The image row of this sensor row (rows between delivered ones are not in the image).
    if ((Y - w.y0) % w.ystep != 0) continue;
    const uint32_t r = (Y - w.y0) / w.ystep;
    if (r == 0 || r + 1 >= w.rows) continue;
    uint8_t* row = image + size_t{r} * w.cols;
    const uint8_t* above = row - w.cols;
    const uint8_t* below = row + w.cols;
    for (uint32_t x = 0; x < w.cols; ++x) row[x] = static_cast<uint8_t>((above[x] + below[x]) / 2);
  }
}

void RepairDefectPixels(uint8_t* image) {
  const Globals& g = G();
  const Window& w = g.window;
  const uint32_t n = w.rows * w.cols;
  if (n == 0 || g.pixelDefects.count == 0) return;
  uint32_t m = 0;
  if (n <= 1024) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += image[i];
    m = static_cast<uint32_t>(sum / n);
  } else {
    uint64_t sum = 0;
    for (uint32_t i = n / 2 - 512; i < n / 2 + 512; ++i) sum += image[i];
    m = static_cast<uint32_t>(sum >> 10);
  }
  std::vector<std::pair<uint32_t, uint8_t>> fixes;
  for (uint16_t k = 0; k < g.pixelDefects.count && k < 49; ++k) {
    const auto [x, y] = g.pixelDefects.pixel[k];
    if (x == 0 && y == 0) break;
    if (x < w.x0 || y < w.y0 || (x - w.x0) % w.xstep || (y - w.y0) % w.ystep) continue;
    const uint32_t cx = (x - w.x0) / w.xstep, cy = (y - w.y0) / w.ystep;
    // Pixels on the image's edge have a neighbour outside it: left as they are.
    if (!(cx > 0 && cx + 1 < w.cols && cy > 0 && cy + 1 < w.rows)) continue;
    const uint32_t at = cy * w.cols + cx;
    uint32_t sum = 0, count = 0;
    for (uint32_t v : {uint32_t{image[at - 1]}, uint32_t{image[at + 1]}, uint32_t{image[at + w.cols]},
                       uint32_t{image[at - w.cols]}}) {
      // Compared as unsigned numbers: with m below 20 no neighbour qualifies.
      if (v >= m - 20 && v <= m + 40 && m >= 20) {
        sum += v;
        ++count;
      }
    }
    fixes.emplace_back(at, static_cast<uint8_t>(count ? sum / count : m));
  }
  for (auto [at, value] : fixes) image[at] = value;
}

int GrabEngine(uint8_t* buffer, uint32_t size) {
  (void)size;
  Globals& g = G();
  const uint32_t W = g.width, H = g.height;
  const Window saved = g.window;
  const bool full = IsFullWindow();
  std::vector<uint8_t> frame(size_t{W} * H);
  g.work.resize(size_t{W} * H);
  int rc = ZX_OK;
  if (!full && (rc = SetFullWindow()) != ZX_OK) return rc;
  if ((rc = ReadRawFrame(frame.data(), W * H)) != ZX_OK) return rc;

  // Line defects of this frame, repaired at once.
  std::vector<uint32_t> rowFlags(360, 0), columnFlags(256, 0);
  if ((rc = DetectLineDefects(frame.data(), columnFlags.data(), rowFlags.data(), 3)) != ZX_OK) return rc;
  if ((rc = VerifyColumnRuns(frame.data(), columnFlags.data())) != ZX_OK) return rc;
  if ((rc = VerifyRowRuns(frame.data(), rowFlags.data())) != ZX_OK) return rc;
  RepairLines(frame.data(), columnFlags.data(), rowFlags.data());

  // The known lists grow by what this frame showed, and the chip learns them.
  for (uint32_t i = 0; i < g.badColumns.count; ++i) columnFlags[g.badColumns.index[i]] = 1;
  for (uint32_t i = 0; i < g.badRows.count; ++i) rowFlags[g.badRows.index[i]] = 1;
  ListFromFlags(g.badColumns, columnFlags.data(), W);
  ListFromFlags(g.badRows, rowFlags.data(), H);
  if (g.badColumns.count || g.badRows.count) {
    if ((rc = DownloadDefectLists(g.badColumns, g.badRows)) != ZX_OK) return rc;
  }
  if ((rc = TrimField132(g.saved132Second)) != ZX_OK) return rc;

  const uint32_t n = saved.rows * saved.cols;
  if (full) {
    std::memcpy(g.work.data(), frame.data(), n);
  } else {
    uint8_t* out = g.work.data();
    for (uint32_t y = saved.y0; y <= saved.y1; y += saved.ystep)
      for (uint32_t x = saved.x0; x <= saved.x1; x += saved.xstep) *out++ = frame[size_t{y} * W + x];
    if ((rc = RestoreWindow(saved)) != ZX_OK) return rc;
  }
  if (g.columnFix) FixDeadColumns(g.work.data());
  RepairKnownRows(g.work.data());
  RepairDefectPixels(g.work.data());

  const int presence = FingerPresence(g.work.data(), saved.rows, saved.cols);
  if (presence != ZX_OK && presence != ZX_E_NO_FINGER) return presence;
  if (presence == ZX_E_NO_FINGER) std::fill(g.work.begin(), g.work.begin() + n, uint8_t{80});
  else ApplyGreyTable(g.work.data(), n);
  if ((rc = OrientImageOut(buffer, g.work.data(), n)) != ZX_OK) return rc;
  return presence;
}

}  // namespace mxi
