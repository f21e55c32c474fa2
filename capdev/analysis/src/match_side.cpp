/*
 * Prepares and compares the sides of a match. PrepareSide decodes a template and builds neighbour
 * tables, MatchSides pairs a copy of one side's records against the other, and PreparedTemplate
 * wraps a side for repeated comparisons under the shared parameters.
 */
#include "match_side.h"

#include <algorithm>
#include <memory>

#include "capdev/prepared_match.h"

namespace capan {

void PrepareSide(unsigned char* tmpl, int n, const AlgParams& p, MatchSide& out) {
  out.count = 0;
  if (!tmpl || n < 1) return;
  // At most kMaxDecoded minutiae are decoded.
  out.count = minuTemplateDecode(tmpl, n > kMaxDecoded ? kMaxDecoded : n, out.list, out.header, nullptr);
  matchPrepareList(out.list, out.count, p);
}

int MatchSides(const MatchSide& a, const MatchSide& b, const AlgParams& p) {
  if (a.count < 1 || b.count < 1) return 0;
  // The pairing marks a comparison sets on a's records.
  MinuRecord work[kMaxDecoded];
  std::copy(a.list, a.list + a.count, work);
  for (int i = 0; i < a.count; ++i)
    if (work[i].mark == 2) work[i].mark = 0;
  const int r = matchPair(work, a.count, b.list, b.count, p, a.header, b.header);
  return r > 0 ? r : 0;
}

PreparedTemplate::PreparedTemplate() = default;
PreparedTemplate::~PreparedTemplate() = default;

std::shared_ptr<const PreparedTemplate> PreparedTemplate::Prepare(unsigned char* tmpl, int count) {
  std::shared_ptr<PreparedTemplate> t(new PreparedTemplate());
  t->side_ = std::make_unique<MatchSide>();
  // Tables are built under the parameters current at preparation.
  PrepareSide(tmpl, count, *algParams(), *t->side_);
  return t;
}

int PreparedTemplate::Match(const PreparedTemplate& a, const PreparedTemplate& b) {
  try {
    // Any exception becomes 0.
    return MatchSides(*a.side_, *b.side_, *algParams());
  } catch (...) {
    return 0;
  }
}

}  // namespace capan
