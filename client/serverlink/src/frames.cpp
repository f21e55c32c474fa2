/*
 * Builds and reads the framing of scrambled text: a space-padded decimal length followed by the
 * text, scrambled with the caller's ARACrypt.
 */
#include "serverlink/frames.h"

#include <cstdio>

namespace serverlink {

std::string BuildFrame(ARACrypt& crypt, std::string_view key, std::string_view text) {
  std::string scrambled(text);
  crypt.TransformString(key, scrambled);
  char header[16];
  // The length is right-aligned in at least six characters: 42 gives four spaces and "42".
  std::snprintf(header, sizeof(header), "%6zu", scrambled.size());
  return std::string(header) + scrambled;
}

std::optional<size_t> ParseFrameHeader(std::string_view header) {
  if (header.size() != kFrameHeaderSize) return std::nullopt;
  size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  // A header of only spaces carries no length and is refused.
  if (i == header.size()) return std::nullopt;
  size_t value = 0;
  for (; i < header.size(); ++i) {
    if (header[i] < '0' || header[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(header[i] - '0');
  }
  return value;
}

// The text ends at the first NUL, at kGreetingSize bytes or at size, whichever comes first.
std::string UnscrambleText(ARACrypt& crypt, std::string_view key, const char* data, size_t size) {
  size_t n = 0;
  while (n < size && n < kGreetingSize && data[n] != '\0') ++n;
  std::string text(data, n);
  crypt.TransformString(key, text);
  return text;
}

}  // namespace serverlink
