/*
 * rawBuffer owns a byte buffer with its length and traces each step on the buffer channel. VString
 * keeps a terminated char buffer whose held_ flag tells no string apart from an empty one.
 */
#include "vutil/vcontainers.h"

#include <cstring>
#include <memory>
#include <utility>

namespace vutil {

void rawBuffer::replace(uint32_t length) {
  tracef(kChBuffer, true, "this %p rawBuffer::replace - length %u", static_cast<void*>(this), length);
  // The old buffer goes first, so its bytes are never carried over; the new one starts zeroed.
  remove();
  auto fresh = std::make_unique<uint8_t[]>(length);
  tracef(kChBuffer, true, "this %p rawBuffer::set - m_ptr=%p (not deleted), length %u, new ptr=%p",
         static_cast<void*>(this), static_cast<void*>(m_ptr.get()), length, static_cast<void*>(fresh.get()));
  m_ptr = std::move(fresh);
  length_ = length;
  removed_ = false;
}

void rawBuffer::remove() {
  if (m_ptr) tracef(kChBuffer, true, "this %p rawBuffer::remove - delete %p", static_cast<void*>(this),
                    static_cast<void*>(m_ptr.get()));
  m_ptr.reset();
  length_ = 0;
  removed_ = true;
}

void rawBuffer::clean() {
  tracef(kChBuffer, true, "this %p rawBuffer::clean buffer @ %p", static_cast<void*>(this),
         static_cast<void*>(m_ptr.get()));
  if (m_ptr) std::memset(m_ptr.get(), 0, length_);
}

// The assert is only traced; the pointer, null after remove, is returned either way.
uint8_t* rawBuffer::get(bool check) {
  if (check) V_ASSERT(isOK());
  tracef(kChBuffer, true, "this %p rawBuffer::get() returning %p", static_cast<void*>(this),
         static_cast<void*>(m_ptr.get()));
  return m_ptr.get();
}

bool VString::equals(const char* other) const {
  // A string never held equals both null and "".
  if (!held_) return other == nullptr || *other == '\0';
  if (!other) return false;
  return std::strcmp(buffer_.data(), other) == 0;
}

void VString::reserve(uint32_t n) {
  if (n == 0) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    held_ = false;
    return;
  }
  // Reserve only grows. The kept string is copied with its terminator, and the new bytes are zero.
  if (held_ && buffer_.size() >= n) return;
  std::vector<char> bigger(n, '\0');
  if (held_) std::memcpy(bigger.data(), buffer_.data(), std::strlen(buffer_.data()) + 1);
  buffer_ = std::move(bigger);
  held_ = true;
}

void VString::append(const char* text) {
  if (!text) return;
  const size_t own = held_ ? std::strlen(buffer_.data()) : 0;
  const size_t extra = std::strlen(text);
  // Room for both strings, the terminator and one spare byte: "ab" plus "cde" reserves 7 and
  // copies 4 bytes at offset 2.
  reserve(static_cast<uint32_t>(own + extra + 2));
  std::memcpy(buffer_.data() + own, text, extra + 1);
}

// Writes into text itself. A quoted line keeps what lies between the quotes ("\"a b\" x" gives "a
// b"); any other line is cut at its first newline.
void VString::assignFromLine(char* text) {
  if (!text) {
    assign(nullptr);
    return;
  }
  char* start = text;
  if (*start == '"') {
    ++start;
    if (char* end = std::strchr(start, '"')) *end = '\0';
  } else if (char* end = std::strchr(start, '\n')) {
    *end = '\0';
  }
  assign(start);
}

}  // namespace vutil
