// Synthetic minutia templates for matcher tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/scramble.h"
#include "ridgetypes.h"

namespace ridge::testing {

// n minutiae spread over x 10..245 and y 30..270 on a jittered grid, with
// 256-step directions.
inline std::vector<MinutiaRecord> SpreadMinutiae(int n, unsigned seed, uint8_t quality = 200) {
  std::mt19937 random(seed);
  std::vector<MinutiaRecord> out;
  const int columns = 8;
  for (int i = 0; i < n; ++i) {
    const int cx = 20 + (i % columns) * 28, cy = 40 + (i / columns) * 28;
    out.push_back({static_cast<uint16_t>(cx + random() % 9), static_cast<uint16_t>(cy + random() % 9),
                   static_cast<uint8_t>(16 + random() % 224), quality});
  }
  return out;
}

// The same minutiae shifted and with small position noise, as a second
// impression would give.
inline std::vector<MinutiaRecord> Impression(const std::vector<MinutiaRecord>& t, unsigned seed, int dx, int dy) {
  std::mt19937 random(seed);
  std::vector<MinutiaRecord> out = t;
  for (MinutiaRecord& m : out) {
    m.x = static_cast<uint16_t>(m.x + dx + static_cast<int>(random() % 3) - 1);
    m.y = static_cast<uint16_t>(m.y + dy + static_cast<int>(random() % 3) - 1);
  }
  return out;
}

// b such that the matcher's +90 degree orientation of b gives back a.
inline std::vector<MinutiaRecord> TurnedBack(const std::vector<MinutiaRecord>& a) {
  std::vector<MinutiaRecord> b;
  for (const MinutiaRecord& m : a)
    b.push_back({static_cast<uint16_t>(m.y - 22), static_cast<uint16_t>(277 - m.x),
                 static_cast<uint8_t>(m.direction - 64), m.quality});
  return b;
}

inline std::vector<uint8_t> Plain(const std::vector<MinutiaRecord>& t) {
  std::vector<uint8_t> bytes(6 * t.size());
  if (!t.empty()) std::memcpy(bytes.data(), t.data(), bytes.size());
  return bytes;
}

inline std::vector<uint8_t> Scrambled(const std::vector<MinutiaRecord>& t) {
  const std::vector<uint8_t> plain = Plain(t);
  std::vector<uint8_t> out(plain.size());
  ScrambleTemplate(plain.data(), out.data(), plain.size(), kDefaultTemplateKey);
  return out;
}

}  // namespace ridge::testing
