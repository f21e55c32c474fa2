// Big-endian 16- and 32-bit fields of the engine's records and templates.
#pragma once

#include <cstdint>

namespace hollis {

// Writes the low 16 bits of value high byte first, so 0x1234 gives 12 34; any higher bits are
// dropped.
inline void Put16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
inline void Put32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}
// Inverse of Put16; the result is always in 0..65535.
inline int Get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace hollis
