// Synthetic minutia templates for matcher tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/scramble.h"
#include "ridgetypes.h"

namespace ridge::testing {

// n minutiae spread at random over x 10..245 and y 30..270, at least 12
// pixels apart, with 256-step directions.
inline std::vector<MinutiaRecord> SpreadMinutiae(int n, unsigned seed, uint8_t quality = 200) {
  std::mt19937 random(seed);
  std::vector<MinutiaRecord> out;
  while (static_cast<int>(out.size()) < n) {
    const int x = 10 + static_cast<int>(random() % 236), y = 30 + static_cast<int>(random() % 241);
    bool free = true;
    for (const MinutiaRecord& m : out) free = free && (m.x - x) * (m.x - x) + (m.y - y) * (m.y - y) >= 144;
    const uint8_t direction = static_cast<uint8_t>(16 + random() % 224);
    if (free) out.push_back({static_cast<uint16_t>(x), static_cast<uint16_t>(y), direction, quality});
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
