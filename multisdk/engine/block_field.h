// A field of 2 x 2 tensor terms over the block grid and its growth from known
// blocks into unknown ones: the coarse orientation field and the block
// quality levels both grow their trusted region this way.
#pragma once

#include <cstdint>
#include <vector>

namespace hollis {

struct BlockField {
  int rows = 0, cols = 0;
  int unit = 1024;              // the terms' unit: a + (n - a) of one vector
  std::vector<int> a, b;        // tensor terms per block
  std::vector<int> coherence;   // 16 x larger / smaller eigenvalue, 0 without terms
  std::vector<uint8_t> known;
  std::vector<uint8_t> used;    // per block: the neighbours already blended in (bit k = neighbour k)

  void Reset(int rowCount, int colCount, int termUnit);
  int Count() const { return rows * cols; }
  // Coherence of the block's own terms.
  int CoherenceOf(int block) const;
};

struct GrowRule {
  bool weighted = true;   // neighbours weigh their coherence (else 1 each)
  bool keepTerms = false; // a block that becomes known keeps its terms and takes only the coherence
};

inline constexpr int kGrowMinimumCoherence = 26;
inline constexpr int kGrowMinimumNeighbours = 3;

// Grows the known region at acceptance 16000 / t until a pass over the queue
// changes nothing. The blocks that became known are appended to `grown` in
// the order they did.
void GrowField(BlockField& field, int t, const GrowRule& rule, std::vector<int>& grown);

}  // namespace hollis
