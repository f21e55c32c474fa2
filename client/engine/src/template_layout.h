// Shared pieces of the EngineTemplate layout: flag bits, the 24-bit origin and
// the 32-bit minutia word.
#pragma once

#include <algorithm>
#include <cstdint>
#include <climits>

namespace clientengine::layout {

constexpr uint8_t kFlagDeviation = 0x01;
constexpr uint8_t kFlagSingular = 0x02;
constexpr uint8_t kFlagGrid = 0x04;
constexpr uint8_t kFlagRidgeMap = 0x08;
constexpr uint8_t kFlagsReserved = 0xE0;
constexpr int kHeaderBytes = 7;
constexpr int kMaxOffset = 2047;

struct Origin {
  int x = 0;
  int y = 0;
};

// Smallest x and y over all points added (0, 0 when none), each clamped to -2048..2047.
class OriginFinder {
 public:
  void Add(int x, int y) {
    minX_ = std::min(minX_, x), minY_ = std::min(minY_, y);
    any_ = true;
  }
  Origin Get() const {
    if (!any_) return {};
    return {std::clamp(minX_, -2048, 2047), std::clamp(minY_, -2048, 2047)};
  }

 private:
  int minX_ = INT32_MAX, minY_ = INT32_MAX;
  bool any_ = false;
};

inline uint32_t EncodeOrigin(Origin o) {
  return (uint32_t((o.x + 2048) & 0xFFF) << 12) | uint32_t((o.y + 2048) & 0xFFF);
}
inline Origin DecodeOrigin(uint32_t v) { return {int((v >> 12) & 0xFFF) - 2048, int(v & 0xFFF) - 2048}; }

// A point is stored when its offset from the origin fits 0..2047 on both axes.
inline bool Fits(Origin o, int x, int y) {
  const long dx = long(x) - o.x, dy = long(y) - o.y;
  return dx >= 0 && dx <= kMaxOffset && dy >= 0 && dy <= kMaxOffset;
}

inline uint32_t EncodeWord(Origin o, int x, int y, int kind, uint8_t direction) {
  return (uint32_t(x - o.x) << 21) | (uint32_t(y - o.y) << 10) | (uint32_t(kind & 3) << 8) | direction;
}

struct Word {
  int x, y, kind;
  uint8_t direction;
};
inline Word DecodeWord(Origin o, uint32_t w) {
  return {o.x + int(w >> 21), o.y + int((w >> 10) & 0x7FF), int((w >> 8) & 3), uint8_t(w & 0xFF)};
}

}  // namespace clientengine::layout
