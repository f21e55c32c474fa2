// One spare buffer per thread and element type: the large scratch buffers of
// the smoothing and binarisation stages are taken from it and given back, so
// that one pass or extraction after another reuses the same memory instead of
// fresh pages (whose faults and zeroing cost more than the work on them).
#pragma once

#include <cstddef>
#include <vector>

namespace clientengine {

template <typename T>
std::vector<T>& Spare() {
  thread_local std::vector<T> spare;
  return spare;
}

// A buffer of n elements whose values are left as they were.
template <typename T>
std::vector<T> TakeSpare(size_t n) {
  std::vector<T> out;
  out.swap(Spare<T>());
  out.resize(n);
  return out;
}

// Keeps the larger of the given buffer and the kept one.
template <typename T>
void GiveSpare(std::vector<T>&& buffer) noexcept {
  std::vector<T>& kept = Spare<T>();
  if (buffer.capacity() > kept.capacity()) kept.swap(buffer);
}

}  // namespace clientengine
