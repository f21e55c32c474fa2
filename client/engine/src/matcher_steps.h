// Steps of one comparison: pair matching with the rotation votes, the
// rotation and shift estimates, and the selection of agreeing entries.
#pragma once

#include <vector>

#include "context.h"
#include "matcher_state.h"

namespace clientengine {

struct Tolerances {
  int pairLength, pairAngle;    // pair matching and retention
  int shiftLength, shiftAngle;  // shift votes
};

inline Tolerances TolerancesOf(const EngineContext& c) {
  if (c.fixedGeometry) return {c.lengthTolerance - 1, c.angleTolerance - 1, c.lengthTolerance, c.angleTolerance};
  return {c.lengthTolerance, c.angleTolerance, c.lengthTolerance - 1, c.angleTolerance - 1};
}

// Entries of A's pairs against B's into s.entries, votes into s.rotation;
// returns the sum over A's pairs of their best entry score, or -1 when the
// comparison goes beyond kMaxMatchEntries or kMaxPairVisits.
// Uses the fastest code the processor supports.
int64_t MatchPairs(MatcherState& s, const TemplateSlot& A, const TemplateSlot& B, const EngineContext& c);

// The ways of searching the pairs; all give the same entries in the same order.
enum class PairSearch { kPlain, kSse2, kAvx2 };
bool PairSearchSupports(PairSearch code);
// MatchPairs with the given code, which the processor must support.
int64_t MatchPairsWith(PairSearch code, MatcherState& s, const TemplateSlot& A, const TemplateSlot& B,
                       const EngineContext& c);
// The allowed rotation bin of greatest smoothed votes.
int EstimateRotation(const MatcherState& s, const EngineContext& c);
// Shift of one axis from its vote histogram, which it clears.
int EstimateShift(std::vector<int>& h, bool fixed);
// The same when every bin outside lo..hi is known to be empty (hi < lo: all are).
int EstimateShift(std::vector<int>& h, bool fixed, int lo, int hi);
// Chooses among s.kept into s.selected by the context's selection mode.
void SelectEntries(MatcherState& s, const EngineContext& c, size_t pairsA, size_t pairsB);

}  // namespace clientengine
