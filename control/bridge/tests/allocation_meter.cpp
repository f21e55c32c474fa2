// The program's operator new and delete, counting on the threads where a
// meter runs; everywhere else they are malloc and free.
#include "allocation_meter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace palvexbridge::testing {
namespace {

// Per-thread tally: live is the bytes now held by blocks counted while on, peak the most live has
// reached since the meter started.
struct Count {
  bool on = false;
  long long live = 0, peak = 0;
};
thread_local Count count;

void* Allocate(size_t size) {
  // A zero-byte request asks malloc for one byte, so a null from malloc(0) is not taken for a
  // failure.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (count.on) {
    // Counts the block's usable size, which may exceed the size asked for.
    count.live += static_cast<long long>(malloc_usable_size(p));
    count.peak = std::max(count.peak, count.live);
  }
  return p;
}

void Free(void* p) {
  if (p && count.on) count.live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Resets the tally and turns counting on for the constructing thread only.
AllocationMeter::AllocationMeter() { count = {true, 0, 0}; }
AllocationMeter::~AllocationMeter() { count.on = false; }
size_t AllocationMeter::Peak() const { return static_cast<size_t>(count.peak); }

}  // namespace palvexbridge::testing

void* operator new(size_t size) { return palvexbridge::testing::Allocate(size); }
void* operator new[](size_t size) { return palvexbridge::testing::Allocate(size); }
// Turns Allocate's bad_alloc into the null this form must return.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return palvexbridge::testing::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& n) noexcept { return operator new(size, n); }
void operator delete(void* p) noexcept { palvexbridge::testing::Free(p); }
void operator delete[](void* p) noexcept { palvexbridge::testing::Free(p); }
// The size is ignored: Free measures the block itself, matching what Allocate counted.
void operator delete(void* p, size_t) noexcept { palvexbridge::testing::Free(p); }
void operator delete[](void* p, size_t) noexcept { palvexbridge::testing::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { palvexbridge::testing::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { palvexbridge::testing::Free(p); }
