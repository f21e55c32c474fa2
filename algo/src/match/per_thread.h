// Buffers kept per thread between calls, so that no pass pays for large
// allocations and two threads never share one. The block is looked up once per
// call: a thread-local named in a loop of a shared library costs a call to the
// TLS resolver at each use.
#pragma once

namespace ridge::match {

template <class T>
[[gnu::noinline]] T& PerThread() {
  static thread_local T value;
  return value;
}

}  // namespace ridge::match
