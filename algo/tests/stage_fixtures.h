// Small drawings on the 256 x 288 working image for stage tests.
#pragma once

#include "ext/planes.h"

namespace ridge::testing {

inline void HLine(ext::Plane& p, int x0, int x1, int y, uint8_t v = 1) {
  for (int x = x0; x <= x1; ++x) p.at(x, y) = v;
}
inline void VLine(ext::Plane& p, int x, int y0, int y1, uint8_t v = 1) {
  for (int y = y0; y <= y1; ++y) p.at(x, y) = v;
}
inline int CountSet(const ext::Plane& p) {
  int n = 0;
  for (uint8_t v : p.px) n += v ? 1 : 0;
  return n;
}
inline ext::Candidate At(int x, int y) { return {static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

}  // namespace ridge::testing
