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
// are kept per thread.
constexpr size_t kSmallest = 4096, kSlots = 16, kMostBytes = size_t(64) << 20;

struct Store {
  std::vector<uint8_t> buffer[kSlots];
  size_t count = 0, total = 0;
  ~Store();
};
// Set once the thread's store is gone (trivial, so it outlives the store):
// images that end later free their memory as usual.
thread_local bool storeClosed = false;

Store::~Store() {
  for (size_t i = 0; i < count; ++i) CLIENTENGINE_UNPOISON(buffer[i].data(), buffer[i].capacity());
  storeClosed = true;
}

Store& ThreadStore() {
  thread_local Store store;
  return store;
}

}  // namespace

std::vector<uint8_t> TakeImageBuffer(size_t bytes) {
  std::vector<uint8_t> out;
  if (bytes < kSmallest || storeClosed) return out;
  Store& s = ThreadStore();
  // The smallest kept buffer that holds `bytes`.
  size_t best = s.count;
  for (size_t i = 0; i < s.count; ++i)
    if (s.buffer[i].capacity() >= bytes && (best == s.count || s.buffer[i].capacity() < s.buffer[best].capacity()))
      best = i;
  if (best == s.count) return out;
  out = std::move(s.buffer[best]);
  s.buffer[best] = std::move(s.buffer[--s.count]);
  s.total -= out.capacity();
  CLIENTENGINE_UNPOISON(out.data(), out.capacity());
  return out;
}

void GiveImageBuffer(std::vector<uint8_t>&& buffer) noexcept {
  const size_t bytes = buffer.capacity();
  if (bytes < kSmallest || storeClosed) return;
  Store& s = ThreadStore();
  if (storeClosed || s.count == kSlots || s.total + bytes > kMostBytes) return;
  buffer.clear();
  // A kept buffer's bytes are poisoned while they wait, as freed memory is.
  CLIENTENGINE_POISON(buffer.data(), bytes);
  s.buffer[s.count++] = std::move(buffer);
  s.total += bytes;
}

}  // namespace clientengine
