// Line defects found in full frames (second-difference structure per tile),
// the verification of detected runs against nearby good lines, the defect
// lists, their records and their transfer to the chip, and the sensor grade.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "device.h"

namespace mxi {

namespace {

// The per-pixel structure terms of one tile.
struct Terms {
  // Quartered products of the horizontal (dx) and vertical (dy) second differences at each pixel
  // of the tile.
  std::vector<int32_t> xx, yy, xy;
};

// Whether one line's sums say "line defect" along the line (X < Y for rows,
// Y < X for columns).
bool LineFlagged(double X, double Y, double C, uint32_t n, bool rows) {
  // Flags a line when four things hold. The cross sum is small next to X - Y (ratio tan 0.22 ≈
  // 0.224), X and Y are in the stated order, X + Y exceeds 40 per pixel, and the energy is
  // anisotropic. Example for a row with n = 100: X = 500, Y = 5000, C = 100 gives 200 < 1006, 5500
  // > 4000, and 16.6e6 < 20.29e6, so it is flagged.
  static const double kTan = std::tan(0.22);
  const bool order = rows ? X < Y : Y < X;
  return std::fabs(2 * C) < std::fabs(X - Y) * kTan && order && X + Y > 40.0 * n &&
         0.55 * (X + Y) * (X + Y) < 4 * C * C + (X - Y) * (X - Y);
}

void Tile(const uint8_t* frame, uint32_t W, uint32_t x0, uint32_t y0, uint32_t tw, uint32_t th, uint32_t* columnFlags,
          uint32_t* rowFlags, int mode, Terms& t) {
  // Each pixel needs its four neighbours. Callers keep the tile at least one pixel inside the
  // frame on every side.
  const size_t n = size_t{tw} * th;
  t.xx.assign(n, 0);
  t.yy.assign(n, 0);
  t.xy.assign(n, 0);
  for (uint32_t j = 0; j < th; ++j) {
    const uint32_t y = y0 + j;
    for (uint32_t i = 0; i < tw; ++i) {
      const uint32_t x = x0 + i;
      const int32_t p = frame[size_t{y} * W + x];
      const int32_t dx = 2 * p - frame[size_t{y} * W + x - 1] - frame[size_t{y} * W + x + 1];
      const int32_t dy = 2 * p - frame[size_t{y - 1} * W + x] - frame[size_t{y + 1} * W + x];
      t.xx[j * tw + i] = (dx * dx) >> 2;
      t.yy[j * tw + i] = (dy * dy) >> 2;
      t.xy[j * tw + i] = (dx * dy) >> 2;
    }
  }
  // Sums of the terms along each pixel row (across the tile's width) or
  // each pixel column (down its height).
  auto sums = [&](bool rows) {
    const uint32_t lines = rows ? th : tw, along = rows ? tw : th;
    for (uint32_t l = 0; l < lines; ++l) {
      double X = 0, Y = 0, C = 0;
      for (uint32_t k = 0; k < along; ++k) {
        const size_t at = rows ? size_t{l} * tw + k : size_t{k} * tw + l;
        X += t.xx[at];
        Y += t.yy[at];
        C += t.xy[at];
      }
      // Flags are only ever set here, never cleared, so they collect over all tiles.
      if (LineFlagged(X, Y, C, along, rows)) (rows ? rowFlags[y0 + l] : columnFlags[x0 + l]) = 1;
    }
  };
  // Bit 0 of mode checks rows and bit 1 checks columns.
  if (mode & 1) sums(true);
  if (mode & 2) sums(false);
}

// Mean and population standard deviation of the given lines.
void LineStats(const uint8_t* frame, uint32_t W, uint32_t H, const std::vector<int>& lines, bool columns, double& mean,
               double& sd) {
  double sum = 0, sq = 0;
  size_t n = 0;
  for (int line : lines) {
    const uint32_t length = columns ? H : W;
    for (uint32_t k = 0; k < length; ++k) {
      const double v = columns ? frame[size_t{k} * W + static_cast<size_t>(line)] : frame[static_cast<size_t>(line) * W + k];
      sum += v;
      sq += v * v;
      ++n;
    }
  }
  mean = n ? sum / n : 0;
  // An empty list gives 0 and 0. The max guards against a slightly negative variance from
  // rounding.
  sd = n ? std::sqrt(std::max(0.0, sq / n - mean * mean)) : 0;
}

// Clears the flags of the run's lines that look like the nearest good lines.
// Without any good reference line the flags stay.
void VerifyRun(const uint8_t* frame, uint32_t* flags, uint32_t W, uint32_t H, int s, int L, bool columns) {
  const int n = static_cast<int>(columns ? W : H);
  std::vector<int> refs;
  for (int k = s - 1; k >= 1 && refs.size() < 4; --k)
    if (!flags[k]) refs.push_back(k);
  for (int k = s + 1; k < n && refs.size() < 4; ++k)
    if (!flags[k]) refs.push_back(k);
  if (refs.empty()) return;
  double mRef = 0, sdRef = 0;
  LineStats(frame, W, H, refs, columns, mRef, sdRef);
  for (int k = s; k < s + L; ++k) {
    double m = 0, sd = 0;
    LineStats(frame, W, H, {k}, columns, m, sd);
    // A line is cleared when its mean is within 20 and its deviation within 8 of the references.
    // Example: references 120/30, so a line at 135/35 is cleared and one at 145/35 stays.
    if (mRef - 20 < m && m < mRef + 20 && sdRef - 8 < sd && sd < sdRef + 8) flags[k] = 0;
  }
}

// Flags gaps of one or two unflagged entries between flagged ones. Example: 1,0,1 and 1,0,0,1 fill
// completely, while 1,0,0,0,1 is left as it is.
void FillGaps(std::vector<uint32_t>& f) {
  const size_t n = f.size();
  for (size_t i = 0; i < n; ++i) {
    if (!f[i]) continue;
    for (size_t gap = 1; gap <= 2; ++gap) {
      if (i + gap + 1 < n && f[i + gap + 1]) {
        bool clear = true;
        for (size_t k = 1; k <= gap; ++k) clear = clear && !f[i + k];
        if (clear) {
          for (size_t k = 1; k <= gap; ++k) f[i + k] = 1;
          break;
        }
      }
    }
  }
}

}  // namespace

int DetectLineDefects(const uint8_t* frame, uint32_t* columnFlags, uint32_t* rowFlags, int mode) {
  const uint32_t W = G().width, H = G().height;
  // The tile side is half the width minus one. Example: W = 200, H = 300 gives B = 99, tiles at x
  // 1 and 100, and rows from y 1, 100, 199 and 298; the last tile is one row high.
  const uint32_t B = W / 2 - 1;
  Terms terms;
  for (uint32_t y0 = 1; y0 < H - 1; y0 += B) {
    const uint32_t th = std::min(B, H - 1 - y0);
    for (uint32_t x0 = 1; x0 + B <= W - 1; x0 += B) Tile(frame, W, x0, y0, B, th, columnFlags, rowFlags, mode, terms);
  }
  return ZX_OK;
}

int VerifyColumnRuns(const uint8_t* frame, uint32_t* flags) {
  const uint32_t W = G().width, H = G().height;
  std::vector<uint32_t> f(flags, flags + W);
  // The first pass treats column 0 as good. If gap filling then leaves more than half the columns
  // flagged, the pass is redone with column 0 flagged.
  f[0] = 0;
  FillGaps(f);
  if (std::count(f.begin(), f.end(), 1u) > static_cast<long>(W / 2)) {
    f.assign(flags, flags + W);
    f[0] = 1;
    FillGaps(f);
  }
  std::copy(f.begin(), f.end(), flags);
  ForEachRun(flags, static_cast<int>(W), [&](int start, int length) {
    VerifyRun(frame, flags, W, H, start, length, true);
    return true;
  });
  return ZX_OK;
}

int VerifyRowRuns(const uint8_t* frame, uint32_t* flags) {
  const uint32_t W = G().width, H = G().height;
  // The scan ends after the first run of ten or more rows.
  ForEachRun(flags, static_cast<int>(H), [&](int start, int length) {
    VerifyRun(frame, flags, W, H, start, length, false);
    // Returning false ends the scan, so the row scan stops after the first run of ten or more
    // rows.
    return length < 10;
  });
  return ZX_OK;
}

void ListFromFlags(LineList& list, const uint32_t* flags, uint32_t n) {
  list.index.clear();
  // The last line, n - 1, is never listed, even when flagged.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (flags[i]) list.index.push_back(i);
  list.count = static_cast<uint32_t>(list.index.size());
}

int DownloadDefectLists(const LineList& columns, const LineList& rows) {
  if (columns.count == 0 && rows.count == 0) return ZX_OK;
  // Only columns below 256 and rows below 360 are sent; other indices are dropped.
  std::vector<uint8_t> cf(256, 0), rf(360, 0);
  for (uint32_t i = 0; i < columns.count; ++i)
    if (columns.index[i] < 256) cf[columns.index[i]] = 1;
  for (uint32_t i = 0; i < rows.count; ++i)
    if (rows.index[i] < 360) rf[rows.index[i]] = 1;
  int rc = ZX_OK;
  size_t nextColumn = 0, nextRow = 0;
  while (true) {
    std::vector<uint8_t> cols, rws;
    // Each block carries up to 54 columns, then rows while two more bytes still fit within 56.
    // Example: 10 columns and 30 rows send 10 columns + 23 rows, then 0 columns + 7 rows.
    for (; nextColumn < cf.size() && cols.size() < 54; ++nextColumn)
      if (cf[nextColumn]) cols.push_back(static_cast<uint8_t>(nextColumn));
    // Rows follow until the block holds more than 56 bytes.
    for (; nextRow < rf.size() && cols.size() + rws.size() + 2 <= 56; ++nextRow)
      if (rf[nextRow]) {
        rws.push_back(static_cast<uint8_t>(nextRow >> 8));
        rws.push_back(static_cast<uint8_t>(nextRow));
      }
    if (cols.empty() && rws.empty()) break;
    std::vector<uint8_t> block;
    // Block layout: column count, column bytes, row count, then each row as a high byte and a low
    // byte.
    block.push_back(static_cast<uint8_t>(cols.size()));
    block.insert(block.end(), cols.begin(), cols.end());
    block.push_back(static_cast<uint8_t>(rws.size() / 2));
    block.insert(block.end(), rws.begin(), rws.end());
    {
      std::lock_guard lock(G().registerLock);
      // The register lock is held for one block at a time. The first failure stops the loop, and
      // blocks already sent stay on the chip.
      rc = MapDeviceLost(SendChipCommand(kOpLoadDefects, 0, block, nullptr));
    }
    if (rc != ZX_OK) break;
  }
  return rc;
}

int LoadLineRecord(LineList& columns, LineList& rows) {
  uint8_t r[64] = {};
  uint32_t size = sizeof r;
  const int rc = ReadRecord(16, r, size);
  if (rc != ZX_OK) return rc;
  // The record is checked whole before any of it is used.
  if (size < 4) return ZX_E_BAD_RECORD;
  // Layout: byte 2 is the column count nc, columns follow from byte 3, then the row count nr, then
  // rows as a high and a low byte. Example: nc = 2, nr = 1 needs size 8. Bytes 0 and 1 are not
  // examined.
  const uint32_t nc = r[2];
  if (3 + nc >= size) return ZX_E_BAD_RECORD;
  const uint32_t nr = r[3 + nc];
  if (nc + nr > 28 || 4 + nc + 2 * nr != size) return ZX_E_BAD_RECORD;
  const uint32_t W = G().width, H = G().height;
  LineList c, w;
  for (uint32_t i = 0; i < nc; ++i) {
    // Any column at or past the width, or row at or past the height, rejects the whole record and
    // leaves the caller's lists untouched.
    if (r[3 + i] >= W) return ZX_E_BAD_RECORD;
    c.index.push_back(r[3 + i]);
  }
  for (uint32_t i = 0; i < nr; ++i) {
    const uint32_t row = r[4 + nc + 2 * i] << 8 | r[5 + nc + 2 * i];
    if (row >= H) return ZX_E_BAD_RECORD;
    w.index.push_back(row);
  }
  // Ascending and each line once, as every rebuild of the lists leaves them.
  std::sort(c.index.begin(), c.index.end());
  std::sort(w.index.begin(), w.index.end());
  c.index.erase(std::unique(c.index.begin(), c.index.end()), c.index.end());
  w.index.erase(std::unique(w.index.begin(), w.index.end()), w.index.end());
  c.count = static_cast<uint32_t>(c.index.size());
  w.count = static_cast<uint32_t>(w.index.size());
  columns = std::move(c);
  rows = std::move(w);
  return ZX_OK;
}

int LoadPixelRecord(PixelDefects& pixels) {
  uint8_t r[128] = {};
  uint32_t size = sizeof r;
  const int rc = ReadRecord(18, r, size);
  if (rc != ZX_OK) return rc;
  if (size < 6) return ZX_E_BAD_RECORD;
  // Layout: byte 2 holds na, then na (x, y) pairs with y below 256, then nb + 1, then nb pairs
  // whose y is offset by 256, then a 2-byte little-endian total. Example: na = nb = 1 needs size
  // 10, with the total in bytes 8 and 9.
  const uint32_t na = r[2];
  if (3 + 2 * na >= size) return ZX_E_BAD_RECORD;
  const uint32_t nbPlus = r[3 + 2 * na];
  if (nbPlus == 0) return ZX_E_BAD_RECORD;
  const uint32_t nb = nbPlus - 1;
  if (na + nb > 49 || 6 + 2 * (na + nb) != size) return ZX_E_BAD_RECORD;
  const uint32_t W = G().width, H = G().height;
  PixelDefects p;
  for (uint32_t i = 0; i < na + nb; ++i) {
    // Second-group pairs sit one byte further along because of their count byte, e.g. i = 1 with
    // na = 1 starts at byte 6.
    const uint32_t at = i < na ? 3 + 2 * i : 4 + 2 * i;
    const uint32_t x = r[at], y = r[at + 1] + (i < na ? 0u : 256u);
    if (x >= W || y >= H) return ZX_E_BAD_RECORD;
    p.pixel[i] = {static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
  }
  p.count = static_cast<uint16_t>(na + nb);
  p.total = static_cast<uint16_t>(r[size - 2] | r[size - 1] << 8);
  pixels = p;
  return ZX_OK;
}

int GradeSensor(LineList& columns, LineList& rows, const PixelDefects& pixels) {
  const Globals& g = G();
  const uint32_t W = g.width, H = g.height;
  std::vector<uint8_t> map(size_t{W} * H, 0);
  // With columnFix and at most 100 listed columns, columns 47, 99 and 151 (and 203 when wider than
  // 208) are removed from the caller's list.
  if (g.columnFix && columns.count <= 100) {
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < columns.count; ++i) {
      const uint32_t c = columns.index[i];
      if (c == 47 || c == 99 || c == 151 || (W > 208 && c == 203)) continue;
      kept.push_back(c);
    }
    columns.index = kept;
    columns.count = static_cast<uint32_t>(kept.size());
  }
  // Every listed line counts, line 0 too: it ends no list.
  const uint32_t nr = rows.count, nc = columns.count;
  // Defective pixels are counted as full rows and columns plus the pixel total, so crossings count
  // twice. Example: W = 200, H = 300, 2 rows, 1 column, total 10 gives 710, which is 1 percent.
  const uint64_t bad = uint64_t{nr} * W + uint64_t{nc} * H + pixels.total;
  std::vector<uint32_t> sortedColumns(columns.index.begin(), columns.index.begin() + nc);
  std::sort(sortedColumns.begin(), sortedColumns.end());
  auto adjacent = [](const std::vector<uint32_t>& list) {
    uint32_t best = 0, run = 0;
    for (size_t i = 1; i < list.size(); ++i) {
      // Gives the longest run of consecutive indices minus one, so 0 means no two neighbours (5,
      // 6, 7 gives 2). Rows are taken in list order, not sorted.
      run = list[i] == list[i - 1] + 1 ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  };
  const uint32_t ac = adjacent(sortedColumns);
  const uint32_t ar = adjacent(std::vector<uint32_t>(rows.index.begin(), rows.index.begin() + nr));
  // Column marks skip row 0, and row marks skip the first and last column.
  for (uint32_t c : sortedColumns)
    if (c < W)
      for (uint32_t y = 1; y < H; ++y) map[size_t{y} * W + c] = 1;
  for (uint32_t i = 0; i < nr; ++i)
    if (rows.index[i] < H)
      for (uint32_t x = 1; x + 1 < W; ++x) map[size_t{rows.index[i]} * W + x] = 1;
  auto at = [&](uint32_t x, uint32_t y) { return x < W && y < H && map[size_t{y} * W + x]; };
  auto any = [&](auto test) {
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        if (map[size_t{y} * W + x] && test(x, y)) return true;
    return false;
  };
  // The cluster levels are nested, so each test runs only when the one before it hit. Level 2
  // needs a marked 2 × 2 block; levels 3 and 4 check only the outer edge of a 3 × 3 or 4 × 4
  // square from a marked corner.
  int cluster = 1;
  if (any([&](uint32_t x, uint32_t y) { return x <= W - 2 && at(x + 1, y) && at(x, y + 1) && at(x + 1, y + 1); })) {
    cluster = 2;
    if (any([&](uint32_t x, uint32_t y) {
          return at(x, y + 2) && at(x + 1, y + 2) && at(x + 2, y + 2) && at(x + 2, y + 1) && at(x + 2, y);
        })) {
      cluster = 3;
      if (any([&](uint32_t x, uint32_t y) {
            return at(x + 3, y) && at(x + 3, y + 1) && at(x + 3, y + 2) && at(x + 3, y + 3) && at(x + 2, y + 3) &&
                   at(x + 1, y + 3) && at(x, y + 3);
          }))
        cluster = 4;
    }
  }
  const uint64_t pct = bad * 100 / (uint64_t{W} * H);
  // Grade 5 comes only from the first two tiers. Example: 2 rows, 1 column, no neighbours, 1
  // percent and cluster 2 give 1; at 3 percent the same lists give 5.
  if (nr <= 3 && nc <= 3 && ar == 0 && ac == 0) return pct <= 2 && cluster <= 2 ? 1 : 5;
  if (nr <= 15 && nc <= 15 && ar == 0 && ac == 0) return pct <= 10 && cluster <= 3 ? 2 : 5;
  if (nr <= 15 && nc <= 15 && ar <= 1 && ac <= 1) return 3;
  return 4;
}

}  // namespace mxi
