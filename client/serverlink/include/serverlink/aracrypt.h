// ARACrypt: the byte scrambler of the identification-server link, a keyed
// stream cipher over three 32-bit linear-feedback shift registers. Scrambling
// and unscrambling are the same operation; the keystream depends only on the
// key, so every TransformString/TransformBuffer call starts afresh.
//
// A scrambled text never holds a NUL and has the plain text's length: a byte
// equal to its keystream byte passes unchanged, every other byte is XORed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace serverlink {

// The key used when the key text is empty (12 bytes, none of them 0).
inline constexpr char kDefaultCipherKey[] = "\x5A\x1C\xE3\x07\x9B\x44\xD2\x6F\x81\x3E\xC9\x20";
inline constexpr std::string_view DefaultCipherKey{kDefaultCipherKey, 12};

class ARACrypt {
 public:
  // `defaultKey` stands in for an empty key text (a setting whose default is
  // DefaultCipherKey); it must hold no NUL, an empty one means DefaultCipherKey.
  explicit ARACrypt(std::string_view defaultKey = DefaultCipherKey);
  virtual ~ARACrypt() = default;

  // Stores the key text and loads the registers from its first 12 characters
  // (a shorter key is repeated cyclically up to 12).
  void SetKey(std::string_view key);
  virtual void GetKey(std::string& out) const { out = key_; }
  // Advances the generator by one keystream byte and transforms `c` in place.
  virtual void TransformChar(uint8_t& c);

  // SetKey(key), then TransformChar over every byte of `text`.
  void TransformString(std::string_view key, std::string& text);
  // The same over the NUL-terminated text in `buffer`; the NUL and the bytes
  // after it are not touched.
  void TransformBuffer(std::string_view key, char* buffer);
  // The same over `length` bytes of `buffer`.
  void TransformBytes(std::string_view key, char* buffer, size_t length);

 private:
  std::string key_;
  std::string defaultKey_;
  uint32_t a_, b_, c_;
};

// One-shot helper: the text transformed under `key`.
std::string Scramble(std::string_view key, std::string_view text,
                     std::string_view defaultKey = DefaultCipherKey);

}  // namespace serverlink
