// A page's request body read as JSON within bounds, by a reader that builds
// the value as it goes: nothing nested deeper than kMaxJsonDepth levels; no
// array of more elements than any argument of the control may have (such an
// array is kept as an empty object, which no argument takes, and its elements
// are read but not kept); the memory of what is built, and of the reader's
// own buffers, is counted as it grows. The reading gives up at once when no
// more memory may be had or a stop is asked for, so neither a body's size
// nor its shape keeps a stop waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

#include "json_values.h"

namespace palvexbridge {

// Deepest nesting a page's call may have: {"member": ..., "args": [[bytes]]}
// needs three levels; a little room is left.
inline constexpr int kMaxJsonDepth = 8;

struct BodyLimits {
  // Counts more bytes of memory the reading takes; false when no more may be
  // had. None: nothing is counted.
  std::function<bool(size_t)> take;
  // Once it holds true, the reading ends.
  const std::atomic<bool>* stop = nullptr;
};

struct ParsedBody {
  enum class End { Whole, Malformed, OutOfMemory, Stopped } end = End::Malformed;
  Json value;  // when Whole
};

ParsedBody ParseBody(std::string_view text, const BodyLimits& limits);

}  // namespace palvexbridge
