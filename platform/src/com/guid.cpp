/*
 * Converts a Guid to braced, upper-case text and back, accepting braced or bare text with digits
 * in either case.
 */
#include <cstdio>

#include "plat/com.h"

namespace plat {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Guid::ToString() const {
  // 38 characters plus the terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    // Braces, when present, must be on both ends; other lengths fall through to the 36-character
    // check.
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  // 32 hexadecimal digits with hyphens after the 8th, 12th, 16th and 20th.
  uint8_t bytes[16] = {};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = HexDigit(text[i]);
    if (v < 0) return std::nullopt;
    // Two consecutive digits fill one byte, high nibble first: digit 5 lands in the low half of
    // bytes[2].
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | v);
    ++digit;
  }
  Guid g;
  // Bytes are taken in text order, so data1 to data3 are read big-endian from the text.
  g.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

}  // namespace plat
