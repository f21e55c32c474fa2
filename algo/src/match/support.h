// Pair tables and the support of candidate pairs by their neighbours' geometry.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "match/core.h"

namespace ridge::match {

inline constexpr int kDistanceSlack = 12;
inline constexpr int kBins = 6;
inline constexpr int kSupportBins = 5;
inline constexpr int kCandidateAngle = 45;

// Entry (i, k): distance, line direction and the two minutiae's directions
// relative to the line (whole degrees).
struct PairEntry {
  int16_t d, t, r1, r2;
};

std::vector<PairEntry> PairTable(const MinutiaList& list);
// |a| folded into 0..180.
inline int Fold180(int d) {
  d = std::abs(d) % 360;
  return d > 180 ? 360 - d : d;
}
// Entries (i, k) of list 1 and (j, l) of list 2 describe the same local geometry.
bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o);
// Primary and secondary rotation bin of a line-direction difference of -45..45.
void Bins(int r, int& primary, int& secondary);

// List-2 pair entries bucketed by distance and both relative directions.
struct SupportGrid {
  struct Entry {
    PairEntry e;
    uint8_t j, l;
  };
  std::vector<uint16_t> start;  // cell offsets into entries, one more than cells
  std::vector<Entry> entries;
};
void BuildGrid(const std::vector<PairEntry>& table, int n, SupportGrid& grid);

// Support of every candidate (i, j) per bin into support (nF x nS x kBins),
// candidates in list-1 order; a candidate without 3 supporters in one bin
// stops being a candidate, which the later list-1 rows see.
void ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                    const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                    const SupportGrid* grid2 = nullptr);

}  // namespace ridge::match
