// The memory a thread takes through operator new while a meter runs on it:
// the most it held at once, in the sizes the allocator gave (so a buffer
// grown by doubling counts as it was allocated, not as it was filled).
#pragma once

#include <cstddef>

namespace palvexbridge::testing {

class AllocationMeter {
 public:
  AllocationMeter();  // starts on the calling thread
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // The most bytes taken and not yet given back at once since the start.
  size_t Peak() const;
};

}  // namespace palvexbridge::testing
