// BSTR: a 4-byte byte length, the characters, a NUL character; the pointer
// handed out is the first character's.
#include <cstdlib>
#include <cstring>

#include "plat/com_types.h"

namespace plat {
namespace {

constexpr uint32_t kMaxCharacters = 0x3FFFFFF0u;  // the byte length fits 31 bits

// Allocates the 4-byte prefix, length characters and a terminator, all zeroed by calloc; for
// length 3 that is 4 + 4 * 2 = 12 bytes, with 6 stored in the prefix.
BSTR Allocate(uint32_t length) {
  if (length > kMaxCharacters) return nullptr;
  auto* block = static_cast<uint8_t*>(std::calloc(1, 4 + (size_t{length} + 1) * sizeof(char16_t)));
  if (!block) return nullptr;
  const uint32_t bytes = length * sizeof(char16_t);
  std::memcpy(block, &bytes, 4);
  return reinterpret_cast<BSTR>(block + 4);
}

}  // namespace

BSTR SysAllocStringLen(uint32_t length) { return Allocate(length); }

BSTR SysAllocString(std::u16string_view text) {
  if (text.size() > kMaxCharacters) return nullptr;
  BSTR b = Allocate(static_cast<uint32_t>(text.size()));
  // An empty view still yields a non-null, zero-length string.
  if (b && !text.empty()) std::memcpy(b, text.data(), text.size() * sizeof(char16_t));
  return b;
}

BSTR SysAllocString8(std::string_view text) {
  if (text.size() > kMaxCharacters) return nullptr;
  BSTR b = Allocate(static_cast<uint32_t>(text.size()));
  // Each byte becomes the character of the same value, so bytes 0x80 to 0xFF map to U+0080 to
  // U+00FF.
  if (b)
    for (size_t i = 0; i < text.size(); ++i) b[i] = static_cast<unsigned char>(text[i]);
  return b;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

uint32_t SysStringByteLen(const char16_t* text) {
  if (!text) return 0;
  uint32_t bytes;
  // memcpy reads the prefix without assuming its alignment.
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - 4, 4);
  return bytes;
}

uint32_t SysStringLen(const char16_t* text) { return SysStringByteLen(text) / sizeof(char16_t); }

std::u16string_view BstrView(const char16_t* text) {
  return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

std::string BstrTo8Bit(const char16_t* text) {
  std::string out;
  // Characters above 0xFF cannot fit one byte and become '?'.
  for (char16_t c : BstrView(text)) out.push_back(c > 0xFF ? '?' : static_cast<char>(c));
  return out;
}

}  // namespace plat
