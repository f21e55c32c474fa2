// Synthetic swipe data for tests: raw lines with known content and rate records
// that encode chosen rate bins.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sensorctl_test {

struct Swipe {
  int lines = 0;
  std::vector<uint8_t> raw;    // lines x 240; every byte of line i is (i * 5) % 251
  std::vector<uint8_t> rates;  // lines x 26; bin k: k + 1 bytes of 200, then 180
};

inline uint8_t LineValue(int i) { return static_cast<uint8_t>((i * 5) % 251); }

// `bins`: (bin, line count) in swipe order.
inline Swipe MakeBinnedSwipe(const std::vector<std::pair<int, int>>& bins) {
  Swipe s;
  for (const auto& [bin, count] : bins) {
    for (int i = 0; i < count; ++i, ++s.lines) {
      s.raw.insert(s.raw.end(), 240, LineValue(s.lines));
      for (int j = 0; j < 26; ++j) s.rates.push_back(j <= bin ? 200 : 180);
    }
  }
  return s;
}

}  // namespace sensorctl_test
