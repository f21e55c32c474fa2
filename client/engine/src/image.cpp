#include "image.h"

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
// of each kind are kept per thread.
constexpr size_t kSmallest = 4096, kSlots = 16, kMostBytes = size_t(64) << 20;

// Set once the thread's stores are gone (trivial, so it outlives them): buffers
// that end later are freed as usual.
thread_local bool storesClosed = false;

template <typename T>
struct Store {
  std::vector<T> buffer[kSlots];
  size_t count = 0, total = 0;
  ~Store() {
    for (size_t i = 0; i < count; ++i) CLIENTENGINE_UNPOISON(buffer[i].data(), buffer[i].capacity());
    storesClosed = true;
  }

  // The smallest kept buffer that holds `bytes`, emptied, or a new empty one.
  std::vector<T> Take(size_t bytes) {
    std::vector<T> out;
    size_t best = count;
    for (size_t i = 0; i < count; ++i)
      if (buffer[i].capacity() >= bytes && (best == count || buffer[i].capacity() < buffer[best].capacity())) best = i;
    if (best == count) return out;
    out = std::move(buffer[best]);
    buffer[best] = std::move(buffer[--count]);
    total -= out.capacity();
    CLIENTENGINE_UNPOISON(out.data(), out.capacity());
    return out;
  }

  void Give(std::vector<T>&& b) {
    const size_t bytes = b.capacity();
    if (count == kSlots || total + bytes > kMostBytes) return;
    b.clear();
    // A kept buffer's bytes are poisoned while they wait, as freed memory is.
    CLIENTENGINE_POISON(b.data(), bytes);
    buffer[count++] = std::move(b);
    total += bytes;
  }
};

template <typename T>
Store<T>& ThreadStore() {
  thread_local Store<T> store;
  return store;
}

template <typename T>
std::vector<T> Take(size_t bytes) {
  if (bytes < kSmallest || storesClosed) return {};
  return ThreadStore<T>().Take(bytes);
}

template <typename T>
void Give(std::vector<T>&& buffer) noexcept {
  if (buffer.capacity() < kSmallest || storesClosed) return;
  Store<T>& s = ThreadStore<T>();
  if (!storesClosed) s.Give(std::move(buffer));
}

}  // namespace

std::vector<uint8_t> TakeImageBuffer(size_t bytes) { return Take<uint8_t>(bytes); }
void GiveImageBuffer(std::vector<uint8_t>&& buffer) noexcept { Give(std::move(buffer)); }
std::vector<int8_t> TakeSignedBuffer(size_t bytes) { return Take<int8_t>(bytes); }
void GiveSignedBuffer(std::vector<int8_t>&& buffer) noexcept { Give(std::move(buffer)); }

}  // namespace clientengine
