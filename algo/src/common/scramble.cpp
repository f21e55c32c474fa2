#include "common/scramble.h"

#include <cstring>

namespace ridge {
namespace {

void XorPass(uint8_t* data, size_t length, const char* key, size_t keyLength) {
  for (size_t i = 0; i < length; ++i) data[i] ^= static_cast<uint8_t>(key[i % keyLength]);
}

void NibbleSwapPass(uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((data[i] >> 4) | (data[i] << 4));
}

}  // namespace

int ScrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key) {
  if (length == 0) return 0;
  std::memcpy(dst, src, length);
  const size_t keyLength = key ? std::strlen(key) : 0;
  if (keyLength == 0) return 0;
  XorPass(dst, length, key, keyLength);
  for (size_t round = 0; round < keyLength; ++round) {
    NibbleSwapPass(dst, length);
    XorPass(dst, length, key, keyLength);
  }
  return 0;
}

int UnscrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key) {
  return ScrambleTemplate(src, dst, length, key);
}

}  // namespace ridge
