// Bounded byte reader and writer for the template codecs: reads and writes
// never leave the buffer; running past its end is remembered as a failure.
#pragma once

#include <cstdint>

namespace clientengine {

class ByteWriter {
 public:
  ByteWriter(uint8_t* out, int capacity) : out_(out), capacity_(capacity) {}
  // Bytes past the capacity are dropped, yet the position still advances and the overflow flag
  // stays set. So after writing, Position gives the length the whole output needed.
  void Put(uint8_t b) {
    if (pos_ < capacity_) out_[pos_] = b;
    else overflow_ = true;
    ++pos_;
  }
  // Little-endian: Put16(0x1234) writes 0x34 then 0x12. Put24 and Put32 build on it, low part
  // first.
  void Put16(uint32_t v) { Put(v & 0xFF), Put((v >> 8) & 0xFF); }
  void Put24(uint32_t v) { Put16(v), Put((v >> 16) & 0xFF); }
  void Put32(uint32_t v) { Put16(v), Put16(v >> 16); }
  int Position() const { return pos_; }
  bool Overflow() const { return overflow_; }

 private:
  uint8_t* out_;
  int capacity_;
  int pos_ = 0;
  bool overflow_ = false;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, int length) : data_(data), length_(length) {}
  // At the end of the data it fails without moving. A multi-byte read that fails partway leaves
  // the position past the bytes it did read.
  bool Get(uint8_t& b) {
    if (pos_ >= length_) return false;
    b = data_[pos_++];
    return true;
  }
  bool Get16(uint32_t& v) {
    uint8_t a, b;
    if (!Get(a) || !Get(b)) return false;
    v = a | (b << 8);
    return true;
  }
  bool Get24(uint32_t& v) {
    uint32_t lo;
    uint8_t hi;
    if (!Get16(lo) || !Get(hi)) return false;
    v = lo | (uint32_t(hi) << 16);
    return true;
  }
  bool Get32(uint32_t& v) {
    uint32_t lo, hi;
    if (!Get16(lo) || !Get16(hi)) return false;
    v = lo | (hi << 16);
    return true;
  }
  int Position() const { return pos_; }

 private:
  const uint8_t* data_;
  int length_;
  int pos_ = 0;
};

}  // namespace clientengine
