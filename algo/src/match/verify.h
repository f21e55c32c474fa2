// Verification of working templates in the allowed orientations, and the
// selection of the best enrolment sample.
#pragma once

#include <cstdint>
#include <vector>

#include "match/core.h"
#include "match/state.h"
#include "ridgetypes.h"

namespace ridge::match {

struct WorkingMinutia {
  uint16_t x, y;
  uint8_t direction, quality;
  bool operator==(const WorkingMinutia&) const = default;
};
using WorkingTemplate = std::vector<WorkingMinutia>;

WorkingTemplate ToWorking(const uint8_t* records, int n);
// The two counts differ by more than 7.
bool CountsDiffer(size_t na, size_t nb);
// Orientation 1 unchanged, 2 +90, 3 -90, 4 180 degrees; minutiae below the
// quality threshold are left out.
MinutiaList BuildMinutiaList(const WorkingTemplate& t, int orientation, int qualityThreshold);
// The same into `list` (its room kept).
void BuildMinutiaList(const WorkingTemplate& t, int orientation, int qualityThreshold, MinutiaList& list);

// a at the fixed side, b turned: 1 match, 0 no match, -2 no pass allowed or
// out of memory. Leaves the best pass score in state.lastScore. With more than
// one pass the passes share one search for agreeing pair entries, unless
// shareAcrossPasses is false (each pass searches on its own: the same results).
int VerifyWorking(State& state, const WorkingTemplate& a, const WorkingTemplate& b, bool coarse,
                  bool shareAcrossPasses = true);
// The library's verification of two templates (scrambled unless plain input).
int VerifyTemplates(State& state, const uint8_t* a, int na, const uint8_t* b, int nb);
// The records of `t` made plain (unscrambled unless plain input) into `plain` (6 x n bytes).
void PlainRecords(const State& state, const uint8_t* t, int n, uint8_t* plain);
// VerifyTemplates of records already plain.
int VerifyPlain(State& state, const uint8_t* plainA, int na, const uint8_t* plainB, int nb);
int VerifyWithSecondChance(State& state, const uint8_t* e, int ne, const uint8_t* pA, int nA, const uint8_t* pB,
                           int nB);
// Sample selection on plain templates.
int SelectBestSample(State& state, const std::vector<WorkingTemplate>& samples);

}  // namespace ridge::match
