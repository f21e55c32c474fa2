// Walking along the one-pixel ridges of the skeleton (0 ridge, 255 background).
#pragma once

#include <bit>
#include <vector>

#include "image.h"

namespace clientengine {

struct Point {
  int x, y;
};

// Ring order N, NE, E, SE, S, SW, W, NW; step order N, E, S, W, NE, SE, SW, NW.
constexpr int kRing[8][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
constexpr int kStepOrder[8][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};

inline bool Black(const Image& n, int x, int y) { return n.Inside(x, y) && n.at(x, y) == 0; }

// White-to-black changes round the ring for each ring code (bit i: neighbour i black).
struct CrossingTable {
  uint8_t value[256];
  constexpr CrossingTable() : value() {
    for (int code = 0; code < 256; ++code) {
      int changes = 0;
      for (int i = 0; i < 8; ++i) changes += (code >> i & 1) && !(code >> ((i + 7) % 8) & 1);
      value[code] = uint8_t(changes);
    }
  }
};
inline constexpr CrossingTable kCrossings;

// White-to-black changes round the ring: 1 ending, 2 line, 3 bifurcation.
inline int CrossingNumber(const Image& n, int x, int y) {
  if (x >= 1 && y >= 1 && x < n.width - 1 && y < n.height - 1) {
    const uint8_t* up = n.row(y - 1) + x;
    const uint8_t* mid = n.row(y) + x;
    const uint8_t* down = n.row(y + 1) + x;
    const int code = (up[0] == 0) | (up[1] == 0) << 1 | (mid[1] == 0) << 2 | (down[1] == 0) << 3 | (down[0] == 0) << 4 |
                     (down[-1] == 0) << 5 | (mid[-1] == 0) << 6 | (up[-1] == 0) << 7;
    return kCrossings.value[code];
  }
  int changes = 0;
  bool prev = Black(n, x + kRing[7][0], y + kRing[7][1]);
  for (const auto& d : kRing) {
    const bool b = Black(n, x + d[0], y + d[1]);
    changes += b && !prev;
    prev = b;
  }
  return changes;
}

// The first black neighbour in step order, or false.
inline bool NextStep(const Image& n, Point p, Point& next) {
  for (const auto& d : kStepOrder)
    if (Black(n, p.x + d[0], p.y + d[1])) {
      next = {p.x + d[0], p.y + d[1]};
      return true;
    }
  return false;
}

// Traces from `start` up to `maxSteps` pixels while each pixel is inside the
// image border and is a line end (crossing number 1, visited pixels white).
// The traced pixels stay white; `Restore` makes them black again.
inline std::vector<Point> TraceEnding(Image& n, Point start, int maxSteps) {
  std::vector<Point> path;
  Point cur = start;
  while (int(path.size()) < maxSteps) {
    if (cur.x < 1 || cur.y < 1 || cur.x > n.width - 2 || cur.y > n.height - 2) break;
    if (CrossingNumber(n, cur.x, cur.y) != 1) break;
    n.at(cur.x, cur.y) = 255;
    path.push_back(cur);
    Point next;
    if (!NextStep(n, cur, next)) break;
    cur = next;
  }
  return path;
}

// Bit i set where row[lo + i] is black (0), for lo + i below hi (at most 64 on).
inline uint64_t BlackBits(const uint8_t* row, int lo, int hi) {
  uint64_t bits = 0;
  int i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= hi - lo; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + lo + i));
    bits |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())))) << i;
  }
#endif
  for (; i < hi - lo; ++i) bits |= uint64_t(row[lo + i] == 0) << i;
  return bits;
}

enum class Visited { Unchanged, Changed, Stop };

// Calls visit(x) for the black pixels x of row y in [from, to), left to right,
// 64 pixels looked at once. After a visit that reports the image changed, the
// rest of the row is read afresh, so every pixel is judged as the image stands
// when its turn comes. Returns false when a visit stopped the walk.
template <typename Visit>
bool ForEachBlack(const Image& n, int y, int from, int to, Visit visit) {
  const uint8_t* row = n.row(y);
  for (int x0 = from; x0 < to; x0 += 64) {
    const int end = std::min(to, x0 + 64);
    uint64_t mask = BlackBits(row, x0, end);
    while (mask) {
      const int i = std::countr_zero(mask);
      mask &= mask - 1;
      const Visited v = visit(x0 + i);
      if (v == Visited::Stop) return false;
      if (v == Visited::Changed) mask = i == 63 ? 0 : BlackBits(row, x0, end) & (~uint64_t(0) << (i + 1));
    }
  }
  return true;
}

inline void Restore(Image& n, const std::vector<Point>& path) {
  for (const Point& p : path) n.at(p.x, p.y) = 0;
}

}  // namespace clientengine
