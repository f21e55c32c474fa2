/*
 * Scrambles bytes in place with a keystream from three 32-bit shift registers loaded from a
 * 12-character key. TransformString, TransformBuffer and Scramble all go through TransformBytes,
 * which reloads the registers through SetKey on every call, so each call starts the keystream
 * afresh. Each byte is XORed with eight keystream bits, so applying the same key twice restores
 * every nonzero byte.
 */
#include "serverlink/aracrypt.h"

#include <cstring>

namespace serverlink {
namespace {

// Seeds, feedback masks and shift-in masks of the three registers.
constexpr uint32_t kSeedA = 0x13579BDF, kSeedB = 0x2468ACE0, kSeedC = 0xFDB97531;
constexpr uint32_t kFeedA = 0x19727701, kFeedB = 0x62488563, kFeedC = 0x76119231;
constexpr uint32_t kZeroA = 0x7FFFFFFF, kZeroB = 0x3FFFFFFF, kZeroC = 0x0FFFFFFF;
constexpr uint32_t kOneA = 0x80000000, kOneB = 0xC0000000, kOneC = 0xF0000000;
constexpr size_t kKeyChars = 12;

// A key character's byte, sign-extended as a signed char is.
uint32_t SignExtended(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); }

}  // namespace

ARACrypt::ARACrypt(std::string_view defaultKey)
    : defaultKey_(defaultKey.empty() ? DefaultCipherKey : defaultKey), a_(kSeedA), b_(kSeedB), c_(kSeedC) {}

void ARACrypt::SetKey(std::string_view key) {
  key_.assign(key);
  std::string w(key.empty() ? std::string_view(defaultKey_) : key);
  // A short key is lengthened by repeating itself from its start: "abcde" becomes "abcdeabcdeab".
  for (size_t i = 0; w.size() < kKeyChars; ++i) w.push_back(w[i]);
  // Four 8-bit shifts push out all 32 old bits, so each register ends as four key characters; a
  // negative character's set high bits are ORed over the earlier characters.
  for (size_t j = 0; j < 4; ++j) {
    a_ = (a_ << 8) | SignExtended(w[j]);
    b_ = (b_ << 8) | SignExtended(w[j + 4]);
    c_ = (c_ << 8) | SignExtended(w[j + 8]);
  }
  // A zero register would stay zero for ever, since its low bit never becomes 1, so it is reset to
  // its seed.
  if (a_ == 0) a_ = kSeedA;
  if (b_ == 0) b_ = kSeedB;
  if (c_ == 0) c_ = kSeedC;
}

void ARACrypt::TransformChar(uint8_t& c) {
  uint32_t ob = b_ & 1, oc = c_ & 1;
  uint8_t k = 0;
  // Each of the eight steps clocks A, and A's low bit picks whether B or C is clocked; the output
  // bit is the XOR of the last bits B and C gave out, collected most significant first.
  for (int step = 0; step < 8; ++step) {
    if (a_ & 1) {
      a_ = ((a_ ^ kFeedA) >> 1) | kOneA;
      if (b_ & 1) {
        b_ = ((b_ ^ kFeedB) >> 1) | kOneB;
        ob = 1;
      } else {
        b_ = (b_ >> 1) & kZeroB;
        ob = 0;
      }
    } else {
      a_ = (a_ >> 1) & kZeroA;
      if (c_ & 1) {
        c_ = ((c_ ^ kFeedC) >> 1) | kOneC;
        oc = 1;
      } else {
        c_ = (c_ >> 1) & kZeroC;
        oc = 0;
      }
    }
    k = static_cast<uint8_t>((k << 1) | (ob ^ oc));
  }
  uint8_t y = c ^ k;
  // A byte that the keystream would turn into zero keeps its value, so a nonzero byte never
  // becomes zero.
  if (y != 0) c = y;
}

void ARACrypt::TransformBytes(std::string_view key, char* buffer, size_t length) {
  SetKey(key);
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = static_cast<uint8_t>(buffer[i]);
    TransformChar(c);
    buffer[i] = static_cast<char>(c);
  }
}

void ARACrypt::TransformString(std::string_view key, std::string& text) {
  TransformBytes(key, text.data(), text.size());
}

void ARACrypt::TransformBuffer(std::string_view key, char* buffer) {
  if (buffer == nullptr) return;
  TransformBytes(key, buffer, std::strlen(buffer));
}

std::string Scramble(std::string_view key, std::string_view text, std::string_view defaultKey) {
  ARACrypt crypt(defaultKey);
  std::string out(text);
  crypt.TransformString(key, out);
  return out;
}

}  // namespace serverlink
