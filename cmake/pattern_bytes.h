// Bytes for tests that carry data through a link, a codec or a store: the same
// every run, and varied enough that a byte lost, doubled or moved shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fp_testing {

// `n` bytes from `seed` on, each 31 more than the one before (modulo 256).
inline std::vector<uint8_t> PatternBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

}  // namespace fp_testing
