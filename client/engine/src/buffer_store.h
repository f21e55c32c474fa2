// Large scratch buffers go back to a small per-thread store when their user
// is done and are taken from it by the next, so that the stages of one
// extraction after another reuse the same memory instead of fresh pages
// (whose faults and zeroing cost more than some of the stages using them).
#pragma once

#include <cstddef>
#include <vector>

namespace clientengine {

// A buffer of n elements: a kept one (values as its last user left them) or
// a new one (zeros). Buffers below a page are never kept.
template <typename T>
std::vector<T> TakeBuffer(size_t n);
// Keeps the buffer for a later TakeBuffer of the thread, room permitting.
template <typename T>
void GiveBuffer(std::vector<T>&& buffer) noexcept;

}  // namespace clientengine
