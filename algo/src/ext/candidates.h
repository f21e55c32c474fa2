// Minutia candidates on the skeleton: detection, short-branch removal and the
// edge-block filter.
#pragma once

#include "ext/planes.h"

namespace ridge::ext {

// Step code: above-left 128, left 64, below-left 32, below 16, below-right 8,
// right 4, above-right 2, above 1; a neighbour counts when its low bit is set
// and it is not one of the excluded pixels (given as offsets, dx = 9: none).
struct Step {
  int dx, dy;
};
inline constexpr Step kNoStep = {9, 9};
int StepCode(const Plane& skeleton, int x, int y, Step exclude1, Step exclude2 = kNoStep,
             Step exclude3 = kNoStep, Step exclude4 = kNoStep);
// The move of a step code that goes on along a single line, or false.
bool MoveOf(int stepCode, Step& move);

// Marks candidates 3 and other skeleton pixels 1, row by row; stops at the
// 1,000th candidate.
CandidateList DetectCandidates(Plane& skeleton);
bool IsCandidateCode(int neighbourCode);
// Removes endings on spurs and isolated pieces shorter than the step limit.
// Returns 0, or -1061 for fewer than 4 or more than 1,000 candidates.
int RemoveShortBranches(Plane& skeleton, const CandidateList& candidates);
// Drops candidates in the first and last non-background block of every block
// row and column of the direction map.
void RemoveEdgeBlockCandidates(const BlockMap& directions, CandidateList& candidates);

}  // namespace ridge::ext
