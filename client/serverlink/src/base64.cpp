/*
 * Converts between bytes and Base64 text, holding both forms in two owned, zero-filled buffers
 * that grow in 4096-byte steps. Encode copies the input into the decoded buffer and writes the
 * text into the encoded one; Decode does the reverse, first dropping whitespace. Either call
 * resets both buffers, and a length whose buffer would not fit a 32-bit capacity empties both and
 * returns false.
 */
#include "serverlink/base64.h"

#include <array>
#include <cstring>
#include <limits>

namespace serverlink {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 254;
constexpr uint8_t kPad = 255;
constexpr uint32_t kGrowStep = 4096;

// The decode table: built at compile time, so no thread ever races to build it.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (int i = 0; i < 64; ++i) {
    auto c = static_cast<uint8_t>(kAlphabet[i]);
    table[c] = static_cast<uint8_t>(i);
    // A byte with the high bit set decodes like the same byte without it, so 'A' + 128 also means
    // 0.
    table[c + 128] = static_cast<uint8_t>(i);
  }
  table['='] = kPad;
  table['=' + 128] = kPad;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

// `n` is one that CanEncode or CanDecode admitted, so its capacity exists.
template <typename T>
void Grow(std::unique_ptr<T[]>& buffer, uint32_t& capacity, uint32_t& length, uint32_t n) {
  // Buffers only grow: a smaller request keeps the existing buffer, but it is zeroed all the same,
  // so the bytes after the new contents read as NUL.
  if (capacity < n) {
    buffer.reset();
    capacity = *CBase64::GrownCapacity(n);
    buffer.reset(new T[capacity]);
  }
  if (buffer) std::memset(buffer.get(), 0, capacity);
  length = 0;
}

}  // namespace

std::optional<uint32_t> CBase64::GrownCapacity(size_t n) {
  // The capacity is always larger than n: n = 0 gives 4096 and n = 4096 gives 8192, so a NUL fits
  // after n bytes.
  const size_t steps = n / kGrowStep + 1;
  if (steps > std::numeric_limits<uint32_t>::max() / kGrowStep) return std::nullopt;
  return static_cast<uint32_t>(steps * kGrowStep);
}

// Encoding reserves 2n characters, so twice the length must also have a capacity.
bool CBase64::CanEncode(size_t n) { return n <= std::numeric_limits<size_t>::max() / 2 && GrownCapacity(2 * n); }
bool CBase64::CanDecode(size_t n) { return GrownCapacity(n).has_value(); }

void CBase64::AllocEncoded(uint32_t n) { Grow(encoded_, encodedCapacity_, encodedLength_, n); }
void CBase64::AllocDecoded(uint32_t n) { Grow(decoded_, decodedCapacity_, decodedLength_, n); }

// Whitespace is left out, so encodedLength_ counts only the kept characters and decoding groups
// them in fours regardless of line breaks.
void CBase64::SetEncodedInput(const char* text, uint32_t length) {
  AllocEncoded(length);
  for (uint32_t i = 0; i < length; ++i)
    if (!IsSpace(static_cast<uint8_t>(text[i]))) encoded_[encodedLength_++] = text[i];
}

void CBase64::SetDecodedInput(const uint8_t* bytes, uint32_t length) {
  AllocDecoded(length);
  if (length) std::memcpy(decoded_.get(), bytes, length);
  decodedLength_ = length;
}

void CBase64::EncodeGroup(const uint8_t* group, int count, char* out) {
  uint8_t b[3] = {group[0], count > 1 ? group[1] : uint8_t(0), count > 2 ? group[2] : uint8_t(0)};
  out[0] = kAlphabet[b[0] >> 2];
  out[1] = kAlphabet[((b[0] & 3) << 4) | (b[1] >> 4)];
  // One input byte gives two characters and "==", two bytes give three characters and "=".
  out[2] = count > 1 ? kAlphabet[((b[1] & 15) << 2) | (b[2] >> 6)] : '=';
  out[3] = count > 2 ? kAlphabet[b[2] & 63] : '=';
}

void CBase64::DecodeGroup(const uint8_t v[4], uint8_t* out) {
  out[0] = static_cast<uint8_t>((v[0] << 2) | ((v[1] >> 4) & 3));
  out[1] = static_cast<uint8_t>((v[1] << 4) | ((v[2] >> 2) & 15));
  out[2] = static_cast<uint8_t>((v[2] << 6) | (v[3] & 63));
}

// Empties both buffers so that a refused call leaves no earlier result behind.
bool CBase64::Refuse() {
  AllocDecoded(0);
  AllocEncoded(0);
  return false;
}

bool CBase64::Encode(const char* text) {
  return text && Encode(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

bool CBase64::Encode(const uint8_t* bytes, size_t length) {
  if (!CanEncode(length)) return Refuse();
  const auto n = static_cast<uint32_t>(length);
  SetDecodedInput(bytes, n);
  AllocEncoded(2 * n);
  // Each group of up to 3 bytes becomes 4 characters; the buffer is larger than
  // 2n and at least 4096, so 4 x ceil(n / 3) characters and a NUL always fit.
  for (uint32_t i = 0; i < n; i += 3) {
    // For n = 4 the groups hold 3 and 1 bytes, giving 8 characters, the last two "=".
    int count = static_cast<int>(n - i < 3 ? n - i : 3);
    EncodeGroup(decoded_.get() + i, count, encoded_.get() + encodedLength_);
    encodedLength_ += 4;
  }
  return true;
}

bool CBase64::Decode(const char* text) { return text && Decode(text, std::strlen(text)); }

bool CBase64::Decode(const char* text, size_t length) {
  if (!CanDecode(length)) return Refuse();
  const auto n = static_cast<uint32_t>(length);
  SetEncodedInput(text, n);
  AllocDecoded(n);
  const uint32_t chars = encodedLength_;
  for (uint32_t i = 0; i < chars; i += 4) {
    // A short trailing group of r characters gives r - 1 bytes, so three characters give two
    // bytes.
    uint32_t remaining = chars - i < 4 ? chars - i : 4;
    uint8_t v[4] = {0, 0, 0, 0};
    uint32_t pads = 0;
    for (uint32_t j = 0; j < remaining; ++j) {
      uint8_t t = kDecodeTable[static_cast<uint8_t>(encoded_[i + j])];
      // "=" counts as 0 in the third and fourth place of a full group and
      // anywhere in a short tail; elsewhere its table value takes effect.
      if (t == kPad && (j >= 2 || remaining < 4)) {
        t = 0;
        if (remaining == 4) ++pads;
      }
      v[j] = t;
    }
    DecodeGroup(v, decoded_.get() + decodedLength_);
    // Each "=" counted in a full group removes one byte, so a group ending in "==" gives one byte.
    if (remaining == 4)
      decodedLength_ += 3 - pads;
    else
      decodedLength_ += remaining - 1;
  }
  return true;
}

}  // namespace serverlink
