// Growth of a block field: unknown blocks beside known ones blend their
// neighbours' terms into their own and become known when the blend is
// coherent enough.
#include "block_field.h"

#include <deque>

#include "direction_tables.h"

namespace hollis {
namespace {

// GrowField spreads the known blocks of a BlockField outward. Each pass queues the unknown blocks
// beside a known one, blends each with its known neighbours and marks it known once the blend's
// coherence reaches 16000 / t; a newly known block queues its own unknown neighbours at once.
// kDr/kDc list the eight neighbour offsets, and bit k of `used` matches offset k. Passes repeat
// until one changes nothing.
constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

}  // namespace

void BlockField::Reset(int rowCount, int colCount, int termUnit) {
  rows = rowCount;
  cols = colCount;
  unit = termUnit;
  a.assign(Count(), 0);
  b.assign(Count(), 0);
  coherence.assign(Count(), 0);
  known.assign(Count(), 0);
  used.assign(Count(), 0);
}

int BlockField::CoherenceOf(int block) const { return Coherence(AnalyseTensor(a[block], b[block], unit)); }

void GrowField(BlockField& f, int t, const GrowRule& rule, std::vector<int>& grown) {
  // Acceptance is a coherence floor: t = 500 gives 32, that is, a larger eigenvalue at least twice
  // the smaller.
  const int accept = 16000 / t;
  auto touchesKnown = [&](int r, int c) {
    for (int k = 0; k < 8; ++k) {
      const int rr = r + kDr[k], cc = c + kDc[k];
      if (rr >= 0 && cc >= 0 && rr < f.rows && cc < f.cols && f.known[rr * f.cols + cc]) return true;
    }
    return false;
  };
  bool changed = true;
  while (changed) {
    changed = false;
    std::deque<int> queue;
    std::vector<uint8_t> queued(f.Count(), 0);
    for (int r = 0; r < f.rows; ++r)
      for (int c = 0; c < f.cols; ++c)
        if (!f.known[r * f.cols + c] && touchesKnown(r, c)) {
          queue.push_back(r * f.cols + c);
          queued[r * f.cols + c] = 1;
        }
    while (!queue.empty()) {
      const int block = queue.front();
      queue.pop_front();
      queued[block] = 0;
      // Blocks with no terms (coherence 0) or too weak a coherence never grow; this check sees the
      // coherence left by earlier blends of the same block.
      if (f.known[block] || f.coherence[block] < kGrowMinimumCoherence) continue;
      const int r = block / f.cols, c = block % f.cols;
      int64_t sumA = 0, sumB = 0, weight = 0;
      int taken = 0;
      uint8_t mask = 0;
      for (int k = 0; k < 8; ++k) {
        const int rr = r + kDr[k], cc = c + kDc[k];
        if (rr < 0 || cc < 0 || rr >= f.rows || cc >= f.cols) continue;
        const int n = rr * f.cols + cc;
        if (!f.known[n] || (f.used[block] & (1 << k))) continue;
        const int w = rule.weighted ? f.coherence[n] : 1;
        sumA += int64_t(w) * f.a[n];
        sumB += int64_t(w) * f.b[n];
        weight += w;
        mask |= uint8_t(1 << k);
        ++taken;
      }
      if (taken < kGrowMinimumNeighbours || weight == 0) continue;
      // Own terms weigh two thirds and the neighbours' weighted mean one third: own a 300 with
      // neighbour mean 600 gives (600w + 600w) / 3w = 400.
      const int blendA = int((int64_t(f.a[block]) * 2 * weight + sumA) / (3 * weight));
      const int blendB = int((int64_t(f.b[block]) * 2 * weight + sumB) / (3 * weight));
      const int blended = Coherence(AnalyseTensor(blendA, blendB, f.unit));
      // With keepTerms nothing is written back for a block that is rejected, so only acceptances
      // keep the passes going.
      if (!rule.keepTerms) {
        // The neighbours are now part of the block's terms: each is blended in once.
        f.a[block] = blendA;
        f.b[block] = blendB;
        f.coherence[block] = blended;
        f.used[block] |= mask;
        changed = true;
      }
      if (blended < accept) continue;
      f.known[block] = 1;
      f.coherence[block] = blended;
      grown.push_back(block);
      changed = true;
      // Unknown neighbours of a newly known block are queued again at once; `queued` is cleared on
      // pop, so a block can return to the queue.
      for (int k = 0; k < 8; ++k) {
        const int rr = r + kDr[k], cc = c + kDc[k];
        if (rr < 0 || cc < 0 || rr >= f.rows || cc >= f.cols) continue;
        const int n = rr * f.cols + cc;
        if (!f.known[n] && !queued[n]) {
          queue.push_back(n);
          queued[n] = 1;
        }
      }
    }
  }
}

}  // namespace hollis
