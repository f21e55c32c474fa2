/*
 * Gates and scores minutia candidates, draws orientation strokes, writes templates, and draws
 * written minutiae back onto the image. The quality gate counts live candidates and foreground
 * blocks, and only for large sets with middling quality falls back to minuSpreadScore, which also
 * overwrites each candidate's score. minuWriteTemplate fills the header and stores candidates as
 * 20-byte records or as 4-byte packed words. minuDrawMarks decodes a copy of such a template to
 * draw boxes and angle lines.
 */
#include <cmath>
#include <cstring>

#include "extract.h"
#include "template_format.h"

namespace capan {

// Each live candidate gets base 20 in the central third, else 10, adjusted by how many same-type
// candidates lie within 16 pixels. For example, a central candidate with 2 neighbours scores 20 -
// 30 = -10. The result is sum*100/bases; from 86 candidates on it is scaled by 85/remaining, so 50
// with 100 candidates gives 42. The result is clamped to 0 to 100.
int minuSpreadScore(MinuCandidate* c, int n, int cols, int rows) {
  constexpr int kRadius = 16;
  int sum = 0, bases = 0, remaining = 0;
  for (int i = 0; i < n; ++i) {
    if (c[i].type <= 0) continue;
    ++remaining;
    const bool central = cols / 3 < c[i].x && c[i].x < 2 * cols / 3 && rows / 3 < c[i].y && c[i].y < 2 * rows / 3;
    const int base = central ? 20 : 10;
    int lo, hi, neighbours = 0;
    minuWindow(c, n, i, kRadius, lo, hi);
    if (lo < hi)
      for (int j = lo; j <= hi; ++j)
        if (j != i && c[j].type == c[i].type && std::abs(c[j].x - c[i].x) < kRadius) ++neighbours;
    static constexpr int kAdjust[4][2] = {{10, 5}, {-20, -10}, {-30, -15}, {-40, -20}};
    const int s = base + kAdjust[neighbours < 3 ? neighbours : 3][central ? 0 : 1];
    c[i].score = static_cast<int16_t>(s);
    sum += s;
    bases += base;
  }
  if (bases == 0) return 0;
  int result = sum * 100 / bases;
  if (remaining >= 86) result = result * 85 / remaining;
  return result < 0 ? 0 : (result > 100 ? 100 : result);
}

// Fails with fewer than 8 live candidates, quality below 25, or under 20% foreground blocks. It
// passes with 85 or fewer candidates or quality of at least 55. For example, 100 candidates at
// quality 40 leave the decision to the spread score.
int minuQualityGate(MinuCandidate* c, int n, int q, uint8_t** grid, int bcols, int brows, int cols, int rows) {
  int remaining = 0;
  for (int i = 0; i < n; ++i) remaining += c[i].type > 0;
  int foreground = 0;
  for (int y = 0; y < brows; ++y)
    for (int x = 0; x < bcols; ++x) foreground += grid[y][x] != kBackground;
  if (remaining < 8 || q < 25 || foreground * 100 / (bcols * brows) < 20) return 0;
  if (remaining <= 85 || q >= 55) return 1;
  return minuSpreadScore(c, n, cols, rows) >= 30 ? 1 : 0;
}

// Five-pixel strokes along the ridge direction of every foreground block.
void minuDrawOrientation(uint8_t** img, int cols, int rows, uint8_t** grid, int bcols, int brows) {
  static constexpr int kStroke[8][5][2] = {
      {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},    {{-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}},
      {{-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}},  {{-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}},
      {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}},    {{1, 2}, {0, 1}, {0, 0}, {0, -1}, {-1, -2}},
      {{2, 2}, {1, 1}, {0, 0}, {-1, -1}, {-2, -2}},  {{2, 1}, {1, 0}, {0, 0}, {-1, 0}, {-2, -1}}};
  for (int y = 0; y < rows; ++y) std::memset(img[y], 0, cols);
  // The last block row and column are skipped. Each stroke is centred 7 pixels into its block.
  for (int by = 0; by <= brows - 2; ++by)
    for (int bx = 0; bx <= bcols - 2; ++bx) {
      const int code = grid[by][bx];
      if (code >= 8) continue;
      // The stroke index is the code turned by four: code 0 draws stroke 4, which is vertical, and
      // code 4 draws stroke 0, which is horizontal.
      const int m = (code + 4) % 8, xc = kBlock * bx + 7, yc = kBlock * by + 7;
      for (const auto& s : kStroke[m]) {
        const int x = xc + s[0], y = yc + s[1];
        if (x >= 0 && y >= 0 && x < cols && y < rows) img[y][x] = 255;
      }
    }
}

// Writes the header and the first minutiae up to the format's limit; returns the count written.
int minuWriteTemplate(uint8_t* t, const MinuCandidate* c, int n, int rows, int cols, int q, int format, int maxCount) {
  std::memcpy(t, kTemplateMagic, 4);
  t[kHdrKind] = 7;
  // Every format but 0 is written as packed words, and the header says so.
  t[kHdrFormat] = static_cast<uint8_t>(format == kFormatRecords ? kFormatRecords : kFormatPacked);
  t[kHdrByteOrder] = 0;
  t[kHdrQuality] = static_cast<uint8_t>(q);
  t[8] = 0;
  t[9] = 0;
  t[10] = 0xFF;
  t[12] = 1;
  // Sides are stored in quarters rounded up, so 300 becomes 75; 1020 gives 255, the most a byte
  // holds.
  t[kHdrRows] = static_cast<uint8_t>((rows + 3) / 4);
  t[kHdrCols] = static_cast<uint8_t>((cols + 3) / 4);
  t[kHdrOrigin] = 0x33;
  const bool records = format == kFormatRecords;
  int limit;
  // With maxCount 20, records keep 19 and packed words keep 15. Packed maxCount below 5 leaves a
  // limit of zero or less, so nothing is written.
  if (records) limit = maxCount >= 1 && maxCount <= 255 ? maxCount - 1 : 255;
  else limit = maxCount >= 1 && maxCount <= 251 ? maxCount - 5 : 251;
  int written = 0;
  for (int i = 0; i < n && written < limit; ++i) {
    // Deleted and transient candidates are skipped and use no slot.
    if (c[i].type <= 0) continue;
    MinuRecord20 r{};
    r.x = static_cast<int16_t>(c[i].x);
    r.y = static_cast<int16_t>(c[i].y);
    r.type = static_cast<int8_t>(c[i].type);
    r.flags = 0;
    r.angleUnits = static_cast<int16_t>(minuAngleToUnits(c[i].angle));
    r.angle = c[i].angle;
    if (records) std::memcpy(t + kTemplateHeaderSize + 20 * written, &r, sizeof r);
    else minuTemplateEncode(r, t + kTemplateHeaderSize + 4 * written);
    ++written;
  }
  t[kHdrCount] = static_cast<uint8_t>(written);
  return written;
}

// A box around each written minutia (doubled for bifurcations) and a line along its angle.
void minuDrawMarks(uint8_t** img, int cols, int rows, const uint8_t* t, int count) {
  MinuRecord rec[kMaxDecoded];
  uint8_t header[kTemplateHeaderSize];
  // The template is copied, bounded by this buffer's size, because decoding may rewrite the bytes
  // it reads.
  uint8_t copy[kTemplateHeaderSize + 20 * 256];
  const int bytes = minuTemplateSize(t, count);
  std::memcpy(copy, t, static_cast<size_t>(bytes) < sizeof copy ? bytes : sizeof copy);
  const int n = minuTemplateDecode(copy, count, rec, header, nullptr);
  auto set = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < cols && y < rows) img[y][x] = 255;
  };
  for (int i = 0; i < n; ++i) {
    const MinuRecord& m = rec[i];
    if (m.type <= 0) continue;
    // Minutiae within 5 pixels of an edge get no mark.
    if (m.x - 5 < 0 || m.y - 5 < 0 || m.x + 5 >= cols || m.y + 5 >= rows) continue;
    // The box outline is 1 pixel thick at distance 5 for endings and 2 pixels thick, at distances
    // 4 and 5, for bifurcations.
    const int inner = m.type == 2 ? 4 : 5;
    for (int k = -5; k <= 5; ++k) {
      for (int e = inner; e <= 5; ++e) {
        set(m.x - e, m.y + k);
        set(m.x + e, m.y + k);
        set(m.x + k, m.y - e);
        set(m.x + k, m.y + e);
      }
    }
    const double a = m.angleUnits * kRadiansPerUnit;
    // A 13-pixel line from the minutia along its angle, in quarter-pixel steps.
    for (double r = 0; r < 13; r += 0.25)
      set(static_cast<int>(m.x + r * std::cos(a)), static_cast<int>(m.y + r * std::sin(a)));
  }
}

}  // namespace capan
