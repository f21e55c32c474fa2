// Table thinning: each scan deletes the boundary pixels whose removal keeps
// the ridge connected and marks the others, which it never examines again.
#include <algorithm>

#include "skeleton.h"

namespace hollis {
namespace {

// The connectivity rule over a neighbourhood given as set flags in circular order.
bool Deletable(const bool set[8]) {
  int x[10], count = 0;
  for (int k = 0; k < 8; ++k) {
    x[k] = set[k] ? 0 : 1;
    count += set[k];
  }
  x[8] = x[0];
  x[9] = x[1];
  int connectivity = 0;
  for (int k = 0; k < 8; k += 2) connectivity += x[k] - x[k] * x[k + 1] * x[k + 2];
  return connectivity == 1 && count >= 2;
}

// Pixels on these short diagonal corners stay so that lines keep their ends.
bool Kept(int code) { return code == 3 || code == 6 || code == 12 || code == 24 || code == 47; }

std::array<bool, 256> MakeTable(int turn) {
  std::array<bool, 256> table{};
  for (int code = 0; code < 256; ++code) {
    bool set[8];
    for (int k = 0; k < 8; ++k) set[k] = code & kCodeBit[k];
    // The turned rule judges the neighbourhood as if it stood a quarter turn further.
    int turned = 0;
    for (int k = 0; k < 8; ++k)
      if (set[(k + turn) % 8]) turned |= kCodeBit[k];
    table[code] = Deletable(set) && !Kept(turned);
  }
  return table;
}

}  // namespace

const std::array<bool, 256>& ThinningDeletes() {
  static const std::array<bool, 256> table = MakeTable(0);
  return table;
}

const std::array<bool, 256>& TurnedThinningDeletes() {
  static const std::array<bool, 256> table = MakeTable(2);
  return table;
}

int Skeleton::NeighbourCount(int y, int x) const {
  int n = 0;
  for (int k = 0; k < 8; ++k) n += Set(y + kNeighbourDy[k], x + kNeighbourDx[k]);
  return n;
}

uint8_t Skeleton::Classify(int y, int x) const {
  if (!Set(y, x)) return kNone;
  int transitions = 0;
  for (int k = 0; k < 8; ++k)
    transitions += Set(y + kNeighbourDy[k], x + kNeighbourDx[k]) !=
                   Set(y + kNeighbourDy[(k + 1) % 8], x + kNeighbourDx[(k + 1) % 8]);
  switch (transitions) {
    case 2: return kEnding;
    case 4: return kRidge;
    case 6: return kBifurcation;
    case 8: return kCrossing;
    default: return kNone;
  }
}

void Thin(Skeleton& s) {
  const std::array<bool, 256>& deletes = ThinningDeletes();
  const int W = s.W;
  thread_local std::vector<uint8_t> marked, settled;
  thread_local std::vector<int> previousRow, currentRow;
  marked.assign(s.on.size(), 0);
  bool changed = true;
  while (changed) {
    changed = false;
    // `settled` is the image with every deletion of this scan applied except
    // those of the current and the previous row: the interior test reads it.
    settled = s.on;
    previousRow.clear();
    for (int y = 1; y < s.H - 1; ++y) {
      currentRow.clear();
      for (int x = 1; x < W - 1; ++x) {
        const int i = y * W + x;
        if (!s.on[i] || marked[i]) continue;
        if (settled[i - 1] && settled[i + 1] && settled[i - W] && settled[i + W]) continue;
        // Judged with the scan's earlier deletions already applied: a row's
        // pixels judged against its own deletions keep two-pixel lines.
        int code = 0;
        for (int k = 0; k < 8; ++k)
          if (s.on[i + kNeighbourDy[k] * W + kNeighbourDx[k]]) code |= kCodeBit[k];
        if (deletes[code]) {
          s.on[i] = 0;
          currentRow.push_back(i);
          changed = true;
        } else {
          marked[i] = 1;
        }
      }
      for (int i : previousRow) settled[i] = 0;
      previousRow.swap(currentRow);
    }
  }
}

void LabelSkeleton(Skeleton& s) {
  for (int y = 0; y < s.H; ++y)
    for (int x = 0; x < s.W; ++x) {
      const int i = y * s.W + x;
      if (y < 2 || x < 2 || y >= s.H - 2 || x >= s.W - 2)
        s.Erase(i);
      else
        s.Relabel(i);
    }
}

}  // namespace hollis
