#include "ext/thinning.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace ridge::ext {
namespace {

using Table = std::array<uint8_t, 256>;

Table KeepTable(std::initializer_list<int> deleted) {
  Table t;
  t.fill(1);
  for (int code : deleted) t[code] = 0;
  return t;
}

const Table kTableA = KeepTable({0,   3,   5,   6,   7,   12,  14,  15,  20,  24,  28,  30,  31,  48,  56,  60,
                                 62,  63,  65,  67,  80,  88,  96,  97,  99,  112, 120, 124, 126, 129, 131, 135,
                                 143, 159, 191, 192, 193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254});
const Table kTableB = KeepTable({0,   3,   5,   6,   7,   12,  13,  14,  15,  20,  22,  24,  28,  30,  48,  52,
                                 54,  56,  60,  62,  65,  80,  96,  112, 120, 129, 131, 133, 135, 141, 143, 192,
                                 193, 195, 199, 207, 224, 225, 227, 231, 239, 240, 241, 243, 248, 249, 251});

// The deletions of a keep table by the pixel's 3 x 3 window: bits 0-2 of the
// index hold the column to its left (above, level, below; 1 where non-zero),
// bits 3-5 its own column and bits 6-8 the column to its right. 1 where the
// neighbours make a ridge pixel go.
using DeleteTable = std::array<uint8_t, 512>;

DeleteTable Deletions(const Table& keep) {
  DeleteTable t;
  for (int w = 0; w < 512; ++w) {
    const int left = w & 7, mid = (w >> 3) & 7, right = (w >> 6) & 7;
    const int code = (left & 1 ? 128 : 0) | (mid & 1 ? 64 : 0) | (right & 1 ? 32 : 0) | (right & 2 ? 16 : 0) |
                     (right & 4 ? 8 : 0) | (mid & 4 ? 4 : 0) | (left & 4 ? 2 : 0) | (left & 2 ? 1 : 0);
    t[w] = keep[code] ? 0 : 1;
  }
  return t;
}

const DeleteTable kDeleteA = Deletions(kTableA), kDeleteB = Deletions(kTableB);

void ClearFrame(Plane& p) {
  for (int x = 0; x < kW; ++x) p.at(x, 0) = p.at(x, kH - 1) = 0;
  for (int y = 0; y < kH; ++y) p.at(0, y) = p.at(kW - 1, y) = 0;
}

// One sub-iteration from `from` into `to`; true when a pixel was deleted.
bool SubIteration(const Plane& from, Plane& to, const Table& keep) {
  to.px = from.px;
  bool deleted = false;
  for (int y = 1; y < kH - 1; ++y)
    for (int x = 1; x < kW - 1; ++x) {
      if (from.at(x, y) != 1) continue;
      const uint8_t k = keep[NeighbourCode(from, x, y)];
      to.at(x, y) = k;
      if (!k) deleted = true;
    }
  return deleted;
}

}  // namespace

int NeighbourCode(const Plane& p, int x, int y) {
  const uint8_t* up = p.data() + (y - 1) * kW + x;
  const uint8_t* row = p.data() + y * kW + x;
  const uint8_t* down = p.data() + (y + 1) * kW + x;
  return (up[-1] ? 128 : 0) | (up[0] ? 64 : 0) | (up[1] ? 32 : 0) | (row[1] ? 16 : 0) | (down[1] ? 8 : 0) |
         (down[0] ? 4 : 0) | (down[-1] ? 2 : 0) | (row[-1] ? 1 : 0);
}

Plane Thin(Plane& ridges) {
  // The sub-iterations of ThinPlain, each reading one buffer and deleting into
  // the other. A row whose rows around it did not change in the last two
  // sub-iterations gives what it gave two sub-iterations ago with the same
  // table: no deletion. Such rows are skipped, and only the rows the last
  // sub-iteration changed are brought up to date in the buffer written next.
  Plane skeleton;
  ClearFrame(ridges);
  std::array<uint8_t, kH> changedLast, changedBefore, changed;
  changedLast.fill(1);
  changedBefore.fill(1);
  Plane* from = &ridges;
  Plane* to = &skeleton;
  for (int pass = 0;; ++pass) {
    const DeleteTable& remove = pass % 2 ? kDeleteB : kDeleteA;
    for (int y = 0; y < kH; ++y)
      if (changedLast[y]) std::memcpy(to->data() + y * kW, from->data() + y * kW, kW);
    changed.fill(0);
    bool deleted = false;
    for (int y = 1; y < kH - 1; ++y) {
      if (!(changedLast[y - 1] | changedLast[y] | changedLast[y + 1] | changedBefore[y - 1] | changedBefore[y] |
            changedBefore[y + 1]))
        continue;
      const uint8_t* in = from->data() + y * kW;
      uint8_t* out = to->data() + y * kW;
      // Each column's three pixels around the row as three bits.
      uint8_t column[kW];
      for (int x = 0; x < kW; ++x) column[x] = uint8_t((in[x - kW] != 0) | (in[x] != 0) << 1 | (in[x + kW] != 0) << 2);
      // Eight pixels at a time: runs of background are passed over, the rest
      // decided without branches (ridge pixels come and go too irregularly
      // for the branch predictor).
      uint8_t removed = 0;
      for (int x0 = 1; x0 < kW - 1; x0 += 8) {
        uint64_t eight;
        std::memcpy(&eight, in + x0, sizeof eight);
        if (eight == 0) continue;
        for (int x = x0; x < std::min(x0 + 8, kW - 1); ++x) {
          const uint8_t gone = uint8_t((in[x] == 1) & remove[column[x - 1] | column[x] << 3 | column[x + 1] << 6]);
          out[x] = uint8_t(out[x] & (gone - 1));
          removed |= gone;
        }
      }
      changed[y] = removed;
      deleted |= changed[y] != 0;
    }
    if (!deleted) break;
    changedBefore = changedLast;
    changedLast = changed;
    std::swap(from, to);
  }
  // Both buffers now hold the skeleton.
  ClearFrame(skeleton);
  return skeleton;
}

Plane ThinPlain(Plane& ridges) {
  Plane skeleton;
  ClearFrame(ridges);
  for (;;) {
    if (!SubIteration(ridges, skeleton, kTableA)) break;
    if (!SubIteration(skeleton, ridges, kTableB)) {
      skeleton.px = ridges.px;
      break;
    }
  }
  ClearFrame(skeleton);
  return skeleton;
}

}  // namespace ridge::ext
