#include "common/scramble.h"

#include <cstring>

namespace ridge {
namespace {

uint8_t SwapNibbles(uint8_t b) { return static_cast<uint8_t>((b >> 4) | (b << 4)); }

}  // namespace

// The passes are XORs with the key stream and nibble swaps, and a swap
// distributes over XOR, so byte i ends as swap^L(source) ^ mask[i mod L],
// where mask[j] is what the passes make of a zero byte under key byte j.
int ScrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key) {
  if (length == 0) return 0;
  const size_t keyLength = key ? std::strlen(key) : 0;
  if (keyLength == 0) {
    std::memcpy(dst, src, length);
    return 0;
  }
  uint8_t mask[256];
  const size_t period = keyLength < sizeof mask ? keyLength : 0;
  // The first pass makes a zero byte k; the rounds then make it swap(k) ^ k,
  // swap(k), 0 and k again: after keyLength rounds it depends on keyLength mod 4.
  for (size_t j = 0; j < period; ++j) {
    const uint8_t k = static_cast<uint8_t>(key[j]), s = SwapNibbles(k);
    const uint8_t after[4] = {k, static_cast<uint8_t>(s ^ k), s, 0};
    mask[j] = after[keyLength % 4];
  }
  const bool swapped = keyLength % 2 == 1;
  if (period) {
    // The mask's place runs along with i (no division per byte).
    for (size_t i = 0, j = 0; i < length; ++i) {
      dst[i] = static_cast<uint8_t>((swapped ? SwapNibbles(src[i]) : src[i]) ^ mask[j]);
      j = j + 1 == period ? 0 : j + 1;
    }
    return 0;
  }
  // Very long keys: the passes one by one.
  std::memcpy(dst, src, length);
  for (size_t i = 0; i < length; ++i) dst[i] ^= static_cast<uint8_t>(key[i % keyLength]);
  for (size_t round = 0; round < keyLength; ++round)
    for (size_t i = 0; i < length; ++i)
      dst[i] = static_cast<uint8_t>(SwapNibbles(dst[i]) ^ static_cast<uint8_t>(key[i % keyLength]));
  return 0;
}

int UnscrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key) {
  return ScrambleTemplate(src, dst, length, key);
}

}  // namespace ridge
