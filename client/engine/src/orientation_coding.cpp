#include "orientation_coding.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace clientengine {
namespace {

constexpr uint8_t kEmpty = 255;      // an empty cell in the grid
constexpr uint8_t kRunNone = 126;    // the running value "none", and the literal of an empty cell
constexpr uint8_t kOutOfRange = 127; // the literal of a cell of 120..254
constexpr int kMaxGroup = 32;

// Difference between two orientations, folded to -60..59.
int Wrap(int d) {
  if (d >= 60) d -= 120;
  if (d < -60) d += 120;
  return d;
}

bool SmallStep(int d) { return d >= -8 && d <= 7; }

// Number of cells from j (at most kMaxGroup) equal to the running value p.
int RunLength(const uint8_t* v, int n, int j, int p) {
  int count = 0;
  while (j + count < n && count < kMaxGroup && v[j + count] == p) ++count;
  return count;
}

// Number of consecutive small differences from j, starting at the running value p.
int DeltaLength(const uint8_t* v, int n, int j, int p) {
  int count = 0, prev = p;
  while (j + count < n && count < 2 * kMaxGroup && SmallStep(Wrap(v[j + count] - prev))) prev = v[j + count++];
  return count;
}

void PutDeltaGroup(const uint8_t* v, int j, int pairs, int p, ByteWriter& out) {
  out.Put(0xA0 + pairs - 1);
  int prev = p;
  for (int t = 0; t < pairs; ++t) {
    int d1 = Wrap(v[j + 2 * t] - prev);
    int d2 = Wrap(v[j + 2 * t + 1] - v[j + 2 * t]);
    prev = v[j + 2 * t + 1];
    out.Put(uint8_t(((d1 + 8) << 4) | (d2 + 8)));
  }
}

// Greedy coding of a stretch of valid values: literal after none, else a run of
// the running value, else a delta group of at least two pairs, else a literal.
void CodeStretchGreedy(const uint8_t* v, int n, int& p, ByteWriter& out) {
  int j = 0;
  while (j < n) {
    if (p >= 120) {
      out.Put(v[j]);
      p = v[j++];
      continue;
    }
    if (int run = RunLength(v, n, j, p); run >= 2) {
      out.Put(0x80 + run - 1);
      j += run;
      continue;
    }
    if (int pairs = DeltaLength(v, n, j, p) / 2; pairs >= 2) {
      pairs = std::min(pairs, kMaxGroup);
      PutDeltaGroup(v, j, pairs, p, out);
      j += 2 * pairs;
      p = v[j - 1];
      continue;
    }
    out.Put(v[j]);
    p = v[j++];
  }
}

// Shortest coding of a stretch: the running value before position j > 0 is
// always v[j - 1], so the best coding of each suffix depends on j alone and is
// found from the end. Options are tried in the order runs (2..32), delta groups
// (2..32 pairs), literal; the first strictly shorter one is kept.
void CodeStretchShortest(const uint8_t* v, int n, int& p, ByteWriter& out) {
  enum Kind : uint8_t { Literal, Run, Delta };
  struct Choice {
    int cost;
    Kind kind;
    int length;
  };
  std::vector<Choice> best(n + 1, Choice{0, Literal, 0});
  for (int j = n - 1; j >= 0; --j) {
    const int pj = j == 0 ? p : v[j - 1];
    Choice choice{1 + best[j + 1].cost, Literal, 1};
    bool found = false;
    auto consider = [&](int cost, Kind kind, int length) {
      if (!found || cost < choice.cost) choice = Choice{cost, kind, length}, found = true;
    };
    if (pj < 120) {
      const int run = RunLength(v, n, j, pj);
      for (int len = 2; len <= run; ++len) consider(1 + best[j + len].cost, Run, len);
      const int pairs = std::min(DeltaLength(v, n, j, pj) / 2, kMaxGroup);
      for (int k = 2; k <= pairs; ++k) consider(1 + k + best[j + 2 * k].cost, Delta, k);
    }
    consider(1 + best[j + 1].cost, Literal, 1);
    best[j] = choice;
  }
  for (int j = 0; j < n;) {
    const Choice& c = best[j];
    switch (c.kind) {
      case Run:
        out.Put(0x80 + c.length - 1);
        j += c.length;
        break;
      case Delta:
        PutDeltaGroup(v, j, c.length, p, out);
        j += 2 * c.length;
        p = v[j - 1];
        break;
      case Literal:
        out.Put(v[j]);
        p = v[j++];
        break;
    }
  }
}

bool RowHasCells(const uint8_t* row, int width) {
  for (int c = 0; c < width; ++c)
    if (row[c] != kEmpty) return true;
  return false;
}

}  // namespace

void EncodeOrientationRows(const uint8_t* grid, int width, int height, StretchCoding coding, ByteWriter& out) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = grid + r * 128;
    int p = kRunNone;
    int c = 0;
    while (c < width) {
      if (!RowHasCells(row + c, width - c)) {
        if (r == height - 1) {
          out.Put(0xE0);
          return;
        }
        int next = r + 1;
        while (next < height && !RowHasCells(grid + next * 128, width)) ++next;
        if (next == height) {
          out.Put(0xE0);
          return;
        }
        if (next == r + 1) {
          out.Put(0xC0);
        } else {
          const int skip = std::min(next - r - 1, 31);
          out.Put(0xE0 + skip);
          r += skip;
        }
        break;
      }
      if (row[c] == kEmpty && c + 1 < width && row[c + 1] == kEmpty) {
        int count = 0;
        while (c + count < width && count < kMaxGroup && row[c + count] == kEmpty) ++count;
        out.Put(0xC0 + count - 1);
        c += count;
        p = kRunNone;
        continue;
      }
      int stretch = 0;
      while (c + stretch < width && row[c + stretch] < 120) ++stretch;
      if (stretch > 0) {
        if (coding == StretchCoding::Greedy) CodeStretchGreedy(row + c, stretch, p, out);
        else CodeStretchShortest(row + c, stretch, p, out);
        c += stretch;
        continue;
      }
      p = row[c] == kEmpty ? kRunNone : kOutOfRange;
      out.Put(uint8_t(p));
      ++c;
    }
  }
}

bool DecodeOrientationRows(ByteReader& in, int width, int height, uint8_t* grid) {
  std::memset(grid, kEmpty, 128 * 128);
  if (width <= 0 || height <= 0) return true;
  int r = 0, c = 0, p = kRunNone;
  // Fills the next cell and moves on; a new row restarts with the running value none.
  auto fill = [&](int value) {
    if (r >= height) return;
    grid[r * 128 + c] = value == kRunNone ? kEmpty : uint8_t(value);
    if (++c == width) c = 0, ++r, p = kRunNone;
  };
  auto skip = [&](int cells) {
    for (int i = 0; i < cells && r < height; ++i)
      if (++c == width) c = 0, ++r;
    p = kRunNone;
  };
  while (r < height) {
    uint8_t b;
    if (!in.Get(b)) return false;
    if (b < 0x80) {
      p = b;
      fill(b);
    } else if (b < 0xA0) {
      const int value = p;
      for (int k = 0; k <= b - 0x80; ++k) fill(value);
    } else if (b < 0xC0) {
      for (int k = 0; k <= b - 0xA0; ++k) {
        uint8_t pair;
        if (!in.Get(pair)) return false;
        for (int nibble : {pair >> 4, pair & 0x0F}) {
          int v = p + nibble - 8;
          if (v > 119) v -= 120;
          if (v < 0) v += 120;
          p = v;
          fill(v);
        }
      }
    } else if (b == 0xC0) {
      c = 0, ++r, p = kRunNone;
    } else if (b < 0xE0) {
      skip(b - 0xC0 + 1);
    } else if (b == 0xE0) {
      r = height;
    } else {
      r += 1 + (b - 0xE0);
      c = 0, p = kRunNone;
    }
  }
  return true;
}

void WriteOrientationBlock(const uint8_t* grid, int width, int height, StretchCoding coding, ByteWriter& out) {
  out.Put(uint8_t(width - 1));
  out.Put(uint8_t(height - 1));
  EncodeOrientationRows(grid, width, height, coding, out);
}

bool ReadOrientationBlock(ByteReader& in, uint8_t* grid, int32_t& width, int32_t& height) {
  uint8_t w1, h1;
  if (!in.Get(w1) || !in.Get(h1) || w1 >= 128 || h1 >= 128) return false;
  if (!DecodeOrientationRows(in, w1 + 1, h1 + 1, grid)) return false;
  width = w1 + 1;
  height = h1 + 1;
  return true;
}

}  // namespace clientengine
