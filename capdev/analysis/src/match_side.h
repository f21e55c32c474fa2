// One side of a comparison: a template decoded into matcher records with its
// neighbour tables built, ready to be compared with any number of others.
#pragma once

#include <cstdint>

#include "matcher.h"
#include "params.h"
#include "template_format.h"

namespace capan {

struct MatchSide {
  MinuRecord list[kMaxDecoded];
  int count = 0;
  uint8_t header[kTemplateHeaderSize] = {};
};

// Decodes the first `n` minutiae of `tmpl` (none for a null template or n < 1)
// and builds their neighbour tables under `p`.
void PrepareSide(unsigned char* tmpl, int n, const AlgParams& p, MatchSide& out);
// The comparison of two prepared sides: matched pairs when they match, else 0.
// `a` stays unchanged: the pairing marks are kept in a copy of its records.
int MatchSides(const MatchSide& a, const MatchSide& b, const AlgParams& p);

}  // namespace capan
