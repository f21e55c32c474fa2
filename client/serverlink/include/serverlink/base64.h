// CBase64: Base64 with the standard alphabet and "=" padding, and the lenient
// decoding the capture client and the browser control share: white space (bytes
// 7-13 and 32) is skipped anywhere, a character outside the alphabet decodes by
// its low six bits of the table value (like "+"), "=" in the first or second
// place of a group like "/", and a byte c + 128 like c.
//
// Buffers grow in steps of 4096 bytes (capacity (n / 4096 + 1) x 4096 for a
// request of n bytes), are reused between calls and zeroed by every call, so
// the encoded text is always NUL-terminated. Capacities and lengths are 32-bit:
// an input whose buffers they cannot describe is refused (both lengths 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace serverlink {

class CBase64 {
 public:
  CBase64() = default;
  virtual ~CBase64() = default;
  CBase64(const CBase64&) = delete;
  CBase64& operator=(const CBase64&) = delete;

  // Each answers false when it did nothing: a null text, or an input too long.
  virtual bool Encode(const char* text);
  virtual bool Encode(const uint8_t* bytes, size_t length);
  virtual bool Decode(const char* text);
  virtual bool Decode(const char* text, size_t length);
  virtual const uint8_t* DecodedMessage() const { return decoded_.get(); }
  virtual const char* EncodedMessage() const { return encoded_.get(); }

  uint32_t DecodedLength() const { return decodedLength_; }
  uint32_t EncodedLength() const { return encodedLength_; }
  uint32_t DecodedCapacity() const { return decodedCapacity_; }
  uint32_t EncodedCapacity() const { return encodedCapacity_; }

  static bool IsSpace(uint8_t c) { return (c >= 7 && c <= 13) || c == 32; }
  // The capacity a buffer grows to for a request of n bytes; none when it is
  // beyond 32 bits.
  static std::optional<uint32_t> GrownCapacity(size_t n);
  // Whether the buffers of an encoding of n bytes (n and 2n) and of a
  // decoding of n characters (n and n) can be made.
  static bool CanEncode(size_t n);
  static bool CanDecode(size_t n);

 protected:
  virtual void AllocEncoded(uint32_t n);
  virtual void AllocDecoded(uint32_t n);
  virtual void SetEncodedInput(const char* text, uint32_t length);
  virtual void SetDecodedInput(const uint8_t* bytes, uint32_t length);
  // Writes 4 characters for `count` (1..3) bytes of `group` at `out`.
  virtual void EncodeGroup(const uint8_t* group, int count, char* out);
  // Writes the 3 bytes joined from four table values at `out`.
  virtual void DecodeGroup(const uint8_t values[4], uint8_t* out);

 private:
  // An input too long: both buffers zeroed, both lengths 0; answers false.
  bool Refuse();

  std::unique_ptr<uint8_t[]> decoded_;
  uint32_t decodedCapacity_ = 0, decodedLength_ = 0;
  std::unique_ptr<char[]> encoded_;
  uint32_t encodedCapacity_ = 0, encodedLength_ = 0;
};

}  // namespace serverlink
