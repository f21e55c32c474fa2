#include "buffer_store.h"

#include <cstdint>

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CLIENTENGINE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CLIENTENGINE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CLIENTENGINE_POISON(p, n) ((void)(p), (void)(n))
#define CLIENTENGINE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace clientengine {
namespace {

// Buffers below a page go to the heap as usual; at most 16 buffers and 64 MB
// of each element type are kept per thread.
constexpr size_t kSmallest = 4096, kSlots = 16, kMostBytes = size_t(64) << 20;

// Set once the thread's stores are gone (trivial, so it outlives them): buffers
// that end later are freed as usual.
thread_local bool storesClosed = false;

template <typename T>
struct Store {
  std::vector<T> buffer[kSlots];
  size_t count = 0, total = 0;
  ~Store() {
    for (size_t i = 0; i < count; ++i) CLIENTENGINE_UNPOISON(buffer[i].data(), buffer[i].capacity() * sizeof(T));
    storesClosed = true;
  }

  // The smallest kept buffer that holds n elements, or a new empty one.
  std::vector<T> Take(size_t n) {
    std::vector<T> out;
    size_t best = count;
    for (size_t i = 0; i < count; ++i)
      if (buffer[i].capacity() >= n && (best == count || buffer[i].capacity() < buffer[best].capacity())) best = i;
    if (best == count) return out;
    out = std::move(buffer[best]);
    buffer[best] = std::move(buffer[--count]);
    total -= out.capacity();
    CLIENTENGINE_UNPOISON(out.data(), out.capacity() * sizeof(T));
    return out;
  }

  // Keeps the buffer; when the store is full, smaller kept buffers make room
  // for it, so that images larger than the earlier ones are reused too.
  void Give(std::vector<T>&& b) {
    const size_t n = b.capacity();
    if (n * sizeof(T) > kMostBytes) return;
    while (count == kSlots || (total + n) * sizeof(T) > kMostBytes) {
      size_t smallest = 0;
      for (size_t i = 1; i < count; ++i)
        if (buffer[i].capacity() < buffer[smallest].capacity()) smallest = i;
      if (buffer[smallest].capacity() >= n) return;
      std::vector<T> dropped = std::move(buffer[smallest]);
      CLIENTENGINE_UNPOISON(dropped.data(), dropped.capacity() * sizeof(T));
      total -= dropped.capacity();
      buffer[smallest] = std::move(buffer[--count]);
    }
    // A kept buffer's bytes are poisoned while they wait, as freed memory is.
    CLIENTENGINE_POISON(b.data(), n * sizeof(T));
    buffer[count++] = std::move(b);
    total += n;
  }
};

template <typename T>
Store<T>& ThreadStore() {
  thread_local Store<T> store;
  return store;
}

}  // namespace

template <typename T>
std::vector<T> TakeBuffer(size_t n) {
  std::vector<T> out;
  if (n * sizeof(T) >= kSmallest && !storesClosed) out = ThreadStore<T>().Take(n);
  out.resize(n);
  return out;
}

template <typename T>
void GiveBuffer(std::vector<T>&& buffer) noexcept {
  if (buffer.capacity() * sizeof(T) < kSmallest || storesClosed) return;
  ThreadStore<T>().Give(std::move(buffer));
}

template std::vector<uint8_t> TakeBuffer(size_t);
template std::vector<int8_t> TakeBuffer(size_t);
template std::vector<int16_t> TakeBuffer(size_t);
template std::vector<int32_t> TakeBuffer(size_t);
template void GiveBuffer(std::vector<uint8_t>&&) noexcept;
template void GiveBuffer(std::vector<int8_t>&&) noexcept;
template void GiveBuffer(std::vector<int16_t>&&) noexcept;
template void GiveBuffer(std::vector<int32_t>&&) noexcept;

}  // namespace clientengine
