// Access to bytes that other processes share. What a mapping holds may change
// at any moment, whatever lock its users agree on (a process may ignore it),
// so a process reads and writes those bytes only through these calls: each
// access is a relaxed atomic one. The compiler then reads a byte once where
// the code reads it (a value checked is the value used only once it has been
// copied out), and ThreadSanitizer sees two threads of one process that touch
// the same shared bytes as sharing them, not as racing. Copies move aligned
// 8-byte words (the bytes before and after them one at a time); the counters'
// read-modify-write steps are interlocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace plat::shared {

namespace detail {
using Word = uint64_t __attribute__((may_alias));
inline bool WordAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (sizeof(Word) - 1)) == 0; }
}  // namespace detail

// Copies `n` bytes from shared memory to this process's own.
inline void CopyOut(void* to, const void* shared, size_t n) noexcept {
  auto* s = static_cast<const uint8_t*>(shared);
  auto* d = static_cast<uint8_t*>(to);
  for (; n && !detail::WordAligned(s); --n) *d++ = __atomic_load_n(s++, __ATOMIC_RELAXED);
  for (; n >= sizeof(detail::Word); n -= sizeof(detail::Word), s += sizeof(detail::Word), d += sizeof(detail::Word)) {
    const uint64_t word = __atomic_load_n(reinterpret_cast<const detail::Word*>(s), __ATOMIC_RELAXED);
    std::memcpy(d, &word, sizeof word);
  }
  for (; n; --n) *d++ = __atomic_load_n(s++, __ATOMIC_RELAXED);
}

// Copies `n` bytes of this process's own into shared memory.
inline void CopyIn(void* shared, const void* from, size_t n) noexcept {
  auto* d = static_cast<uint8_t*>(shared);
  auto* s = static_cast<const uint8_t*>(from);
  for (; n && !detail::WordAligned(d); --n) __atomic_store_n(d++, *s++, __ATOMIC_RELAXED);
  for (; n >= sizeof(detail::Word); n -= sizeof(detail::Word), s += sizeof(detail::Word), d += sizeof(detail::Word)) {
    uint64_t word;
    std::memcpy(&word, s, sizeof word);
    __atomic_store_n(reinterpret_cast<detail::Word*>(d), word, __ATOMIC_RELAXED);
  }
  for (; n; --n) __atomic_store_n(d++, *s++, __ATOMIC_RELAXED);
}

// Sets `n` shared bytes to `value`.
inline void Fill(void* shared, uint8_t value, size_t n) noexcept {
  auto* d = static_cast<uint8_t*>(shared);
  for (; n && !detail::WordAligned(d); --n) __atomic_store_n(d++, value, __ATOMIC_RELAXED);
  const uint64_t word = 0x0101010101010101ull * value;
  for (; n >= sizeof(detail::Word); n -= sizeof(detail::Word), d += sizeof(detail::Word))
    __atomic_store_n(reinterpret_cast<detail::Word*>(d), word, __ATOMIC_RELAXED);
  for (; n; --n) __atomic_store_n(d++, value, __ATOMIC_RELAXED);
}

// One value (a field of a shared record, packed or not) read or written whole.
template <class T>
T Read(const T* shared) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  CopyOut(&value, shared, sizeof value);
  return value;
}
template <class T>
void Write(T* shared, const std::type_identity_t<T>& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  CopyIn(shared, &value, sizeof value);
}

// Interlocked steps on an aligned shared 32-bit counter.
inline uint32_t Exchange(uint32_t* shared, uint32_t value) noexcept {
  return __atomic_exchange_n(shared, value, __ATOMIC_SEQ_CST);
}
inline uint32_t FetchAdd(uint32_t* shared, uint32_t step) noexcept {
  return __atomic_fetch_add(shared, step, __ATOMIC_SEQ_CST);
}
inline uint32_t Load(const uint32_t* shared) noexcept { return __atomic_load_n(shared, __ATOMIC_SEQ_CST); }
inline void Store(uint32_t* shared, uint32_t value) noexcept { __atomic_store_n(shared, value, __ATOMIC_SEQ_CST); }

}  // namespace plat::shared
